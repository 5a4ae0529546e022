#include "tools/mask.h"

#include <gtest/gtest.h>

namespace {

TEST(MaskQueryParams, HidesOnlyTheNamedValues) {
  struct Case {
    const char* uri;
    const char* masked;
  };
  const Case cases[] = {
      {"/kefu/list", "/kefu/list"},
      {"/kefu/list?", "/kefu/list?"},
      {"/a?page=2", "/a?page=2"},
      {"/a?quorel-token=abc.def.ghi", "/a?quorel-token=***"},
      {"/a?page=2&quorel-token=abc&x=%20y", "/a?page=2&quorel-token=***&x=%20y"},
      {"/a?Authorization=Bearer%20xyz&page=1", "/a?Authorization=***&page=1"},
      {"/a?quorel-token=1&Authorization=2", "/a?quorel-token=***&Authorization=***"},
      // repeated parameters are all hidden
      {"/a?quorel-token=1&quorel-token=2", "/a?quorel-token=***&quorel-token=***"},
      // the name must match exactly
      {"/a?quorel-token2=x&xquorel-token=y&authorization=z&Quorel-Token=w",
       "/a?quorel-token2=x&xquorel-token=y&authorization=z&Quorel-Token=w"},
      // an escaped name is the same parameter for the server, so it is hidden too
      {"/a?quorel%2Dtoken=abc", "/a?quorel%2Dtoken=***"},
      // nothing to hide: no value, empty value
      {"/a?quorel-token", "/a?quorel-token"},
      {"/a?quorel-token=&b=1", "/a?quorel-token=&b=1"},
      // only the first "=" separates; the rest belongs to the value
      {"/a?quorel-token=a=b&c=d", "/a?quorel-token=***&c=d"},
      // empty pairs and odd separators are kept as they are
      {"/a?&&quorel-token=t&&", "/a?&&quorel-token=***&&"},
      // a "#" ends nothing: the request's query is read past it
      {"/a?b=1#&quorel-token=t", "/a?b=1#&quorel-token=***"},
      {"/a?quorel-token=t#x", "/a?quorel-token=***"},
      {"/a#frag?quorel-token=t", "/a#frag?quorel-token=***"},
      {"/a?b=1#", "/a?b=1#"},
      // a second "?" belongs to the query
      {"/a?b=?&quorel-token=t?", "/a?b=?&quorel-token=***"},
      // the value in the path is not a parameter
      {"/quorel-token=x/?y=1", "/quorel-token=x/?y=1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::MaskQueryParams(c.uri, {"quorel-token", "Authorization"}), c.masked) << c.uri;
  }
}

TEST(MaskQueryParams, NoNamesChangesNothing) {
  EXPECT_EQ(tools::MaskQueryParams("/a?quorel-token=1", {}), "/a?quorel-token=1");
}

}  // namespace
