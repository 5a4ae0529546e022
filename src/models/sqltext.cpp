/*
 * Prepares SQL text for the database and for the log. ExpandLists rewrites a statement so that a
 * list argument gets one placeholder per item, while RenderStatement writes the arguments into the
 * text as one log line, with secrets masked and long values cut. Both rely on Placeholders, so
 * they agree on which "?" counts. RenderTextStatement makes a log line of a statement that has its
 * values in the text already, and SplitSqlStatements cuts a script into its statements.
 */
#include "models/sqltext.h"

#include "web/log_lines.h"

#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace models {

namespace {

constexpr std::size_t kMaxLoggedText = 1024;

// Offsets of the "?" placeholders, skipping quoted texts and names.
std::vector<std::size_t> Placeholders(std::string_view sql) {
  std::vector<std::size_t> at;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      // A backslash hides the next byte, so the quote in 'it\'s ?' does not end the text. Within
      // backticks a backslash is an ordinary character.
      if (c == '\\' && quote != '`') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?') {
      at.push_back(i);
    }
  }
  return at;
}

// Cuts at a UTF-8 character boundary.
std::string_view Shorten(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[max] exists, since the text is longer than max; stepping back from it drops a character
  // that the cut would split.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void AppendQuoted(std::string& out, std::string_view text) {
  // Cut before escaping, so the limit counts bytes of the value and the escaped form can be
  // longer. A 5000-byte text ends in ...(5000 bytes).
  std::string_view shown = Shorten(text, kMaxLoggedText);
  out += '\'';
  for (char c : shown) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Values come from outside: no raw control bytes (terminal escapes) in the log.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  if (shown.size() < text.size()) out += fmt::format("...({} bytes)", text.size());
}

void AppendArg(std::string& out, const Arg& arg) {
  // Tested before the kind, so a secret shows neither its value nor its type. List items come
  // through here one by one and are masked the same way.
  if (arg.secret()) {
    out += "'***'";
    return;
  }
  switch (arg.kind()) {
    case Arg::Kind::Null: out += "NULL"; break;
    case Arg::Kind::Int: out += std::to_string(arg.int_value()); break;
    case Arg::Kind::Uint: out += std::to_string(arg.uint_value()); break;
    case Arg::Kind::Double: out += fmt::format("{}", arg.double_value()); break;
    case Arg::Kind::Text: AppendQuoted(out, arg.text()); break;
    case Arg::Kind::List:
      for (std::size_t i = 0; i < arg.items().size(); ++i) {
        if (i) out += ',';
        AppendArg(out, arg.items()[i]);
      }
      break;
  }
}

// Statement texts may span lines; the log keeps one line per statement.
void AppendSqlText(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool ExpandLists(std::string_view sql, const Args& args, std::string* out_sql, Args* out_args,
                 std::string* error) {
  std::vector<std::size_t> at = Placeholders(sql);
  // A mismatch is refused before the outputs are touched; when a nested list fails further down,
  // they are already partly filled.
  if (at.size() != args.size()) {
    *error = fmt::format("sql: expected {} arguments, got {}", at.size(), args.size());
    return false;
  }
  out_sql->clear();
  out_args->clear();
  std::size_t from = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    out_sql->append(sql.substr(from, at[i] - from));
    from = at[i] + 1;
    const Arg& arg = args[i];
    if (arg.kind() != Arg::Kind::List) {
      out_sql->push_back('?');
      out_args->push_back(arg);
      continue;
    }
    // "IN ()" is a syntax error in MySQL, whereas "IN (NULL)" is valid and matches no row.
    if (arg.items().empty()) {
      out_sql->append("NULL");
      continue;
    }
    for (std::size_t k = 0; k < arg.items().size(); ++k) {
      if (arg.items()[k].kind() == Arg::Kind::List) {
        *error = "sql: a list argument cannot hold a list";
        return false;
      }
      // "a IN (?) AND b = ?" with the list 4, 5 and the value 7 becomes "a IN (?,?) AND b = ?"
      // with the arguments 4, 5, 7.
      out_sql->append(k ? ",?" : "?");
      out_args->push_back(arg.items()[k]);
    }
  }
  out_sql->append(sql.substr(from));
  return true;
}

std::string RenderStatement(std::string_view sql, const Args& args) {
  std::vector<std::size_t> at = Placeholders(sql);
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::size_t from = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    AppendSqlText(out, sql.substr(from, at[i] - from));
    from = at[i] + 1;
    // Unlike ExpandLists, this accepts a wrong number of arguments: a placeholder without one
    // stays "?", and surplus arguments are ignored.
    if (i < args.size()) {
      AppendArg(out, args[i]);
    } else {
      out += '?';
    }
  }
  AppendSqlText(out, sql.substr(from));
  return out;
}

std::string RenderTextStatement(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    // Looks for exactly 32 hex digits between single quotes: digits at i + 1 to i + 32, the
    // closing quote at i + 33. The size test keeps that last index inside the text.
    if (sql[i] == '\'' && i + 33 < sql.size() && sql[i + 33] == '\'') {
      bool digest = true;
      for (std::size_t k = i + 1; k <= i + 32 && digest; ++k) digest = IsHex(sql[k]);
      if (digest) {
        out += "'***'";
        // Skips the 32 digits and both quotes.
        i += 34;
        continue;
      }
    }
    char c = sql[i++];
    out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  return out;
}

// Quotes are not looked at, so the script must hold ";" only between statements. "a; ;b" gives a
// and b, since blank pieces are dropped.
std::vector<std::string> SplitSqlStatements(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string> statements;
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t end = text.find(';', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(from, end - from);
    if (const std::size_t first = piece.find_first_not_of(kSpace); first != std::string_view::npos) {
      statements.emplace_back(piece.substr(first, piece.find_last_not_of(kSpace) - first + 1));
    }
    from = end + 1;
  }
  return statements;
}

void WriteLogLine(const std::string& line) { web::WriteStdoutLine(line); }

}  // namespace models
