// How pictures and files travel inside chat messages. A message is plain text,
// except for these two whole-message forms:
//
//   img[/static/upload/2025March/<32 hex digits>.png]
//   file[/static/upload/2025March/<32 hex digits>.pdf|original name.pdf]
//
// Only paths of our own upload folder count (the form the upload routes
// answer, with "/" in front); anything else, including these forms with any
// other address, is shown as the text it is.

const UPLOAD_PATH = /^\/static\/upload\/\d{4}[A-Z][a-z]+\/[0-9a-f]{32}(\.[a-z0-9]{1,10})?$/;
const IMAGE_EXT = /\.(png|jpe?g|gif)$/;

export const isUploadPath = (path) => typeof path === 'string' && UPLOAD_PATH.test(path);

// The upload answer's path ("static/upload/...") as an address on this site.
export const uploadUrl = (path) => (String(path).startsWith('/') ? String(path) : `/${path}`);

export const imageMessage = (path) => `img[${uploadUrl(path)}]`;
export const fileMessage = (path, name) => `file[${uploadUrl(path)}|${String(name).replace(/[\r\n]/g, ' ')}]`;

// {kind: 'text', text} | {kind: 'image', src} | {kind: 'file', href, name}
export function parseContent(content) {
  const text = typeof content === 'string' ? content : String(content ?? '');
  let m = /^img\[([^\]|]*)\]$/.exec(text);
  if (m && isUploadPath(m[1]) && IMAGE_EXT.test(m[1])) return { kind: 'image', src: m[1] };
  m = /^file\[([^\]|]*)(?:\|([^\r\n]*))?\]$/.exec(text);
  if (m && isUploadPath(m[1])) {
    const name = m[2] || m[1].slice(m[1].lastIndexOf('/') + 1);
    return { kind: 'file', href: m[1], name };
  }
  return { kind: 'text', text };
}

// A short text for previews and badges.
export function previewText(content, { image = '[image]', file = '[file]' } = {}) {
  const c = parseContent(content);
  if (c.kind === 'image') return image;
  if (c.kind === 'file') return `${file} ${c.name}`;
  return c.text;
}
