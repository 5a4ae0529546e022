// The editor of the home page's texts, with a preview in a sandboxed frame.
import { settingsPage, saveState, busy, session, $ } from '../settings.js';
import { landingDocument } from '../landing.js';

const FIELDS = ['title_cn', 'title_en', 'keywords_cn', 'keywords_en', 'desc_cn', 'desc_en', 'html_cn', 'html_en', 'css_js'];
const page = settingsPage('pageTitle');
let lang = 'cn';

function values(form) {
  return Object.fromEntries(FIELDS.map((k) => [k, form.elements[k].value]));
}

function preview(form) {
  $('#preview').srcdoc = landingDocument(values(form), lang === 'en' ? 'en' : 'zh');
  $('#preview-cn').setAttribute('aria-pressed', String(lang === 'cn'));
  $('#preview-en').setAttribute('aria-pressed', String(lang === 'en'));
}

async function start() {
  const form = $('#about-form');
  const [r, me] = await Promise.all([session.get('/about', { page: 'index' }), page.me]);
  const about = r.ok && r.result ? r.result : {};
  for (const k of FIELDS) form.elements[k].value = about[k] ?? '';
  const admin = session.isAdmin(me);
  $('#readonly').hidden = admin;
  $('#about-save').hidden = !admin;
  for (const k of FIELDS) form.elements[k].readOnly = !admin;
  preview(form);
  let timer = null;
  form.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => preview(form), 300);
  });
  $('#preview-cn').addEventListener('click', () => { lang = 'cn'; preview(form); });
  $('#preview-en').addEventListener('click', () => { lang = 'en'; preview(form); });
  form.addEventListener('submit', busy($('#about-save'), async (e) => {
    e.preventDefault();
    const v = values(form);
    if (!v.title_cn || !v.title_en || !v.html_cn || !v.html_en) {
      saveState($('#about-state'), page.t, { ok: false, msg: page.t('requiredFour') });
      return;
    }
    saveState($('#about-state'), page.t, await session.post('/about', v));
  }));
}

if (page) start();
