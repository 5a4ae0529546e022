// The home page's text as a document of its own, for a sandboxed frame: the
// frame runs no script and reaches nothing of this site, whatever the HTML
// holds; its links open in a new tab.
const escapeText = (s) => String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

export function landingDocument(about, lang) {
  const html = lang === 'en' ? about.html_en : about.html_cn;
  const title = lang === 'en' ? about.title_en : about.title_cn;
  // css_js is taken as styles only; scripts would not run in the frame anyway.
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><base target="_blank"><title>${escapeText(title)}</title>
<style>body{margin:0;padding:24px;font-family:system-ui,-apple-system,"PingFang SC","Noto Sans CJK SC",sans-serif;line-height:1.6;color:#1f2937}img{max-width:100%}</style>
<style>${String(about.css_js ?? '').replace(/<\/style/gi, '')}</style></head><body>${html ?? ''}</body></html>`;
}
