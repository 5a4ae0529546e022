// The start page: the home-page texts kept in the back office (title,
// description, keywords, body), in the visitor's language.
import * as api from '../lib/api.js';
import { $ } from '../lib/dom.js';
import { pageI18n } from './page.js';
import { landingDocument } from './landing.js';

let about = null;

function draw(i18n) {
  if (!about || !about.id) return;
  const en = i18n.lang === 'en';
  const title = (en ? about.title_en : about.title_cn) || 'tarvo';
  $('#hero-title').textContent = title;
  document.title = title;
  $('#meta-desc').content = (en ? about.desc_en : about.desc_cn) || '';
  $('#meta-keywords').content = (en ? about.keywords_en : about.keywords_cn) || '';
  const body = en ? about.html_en : about.html_cn;
  $('#landing').hidden = !body;
  if (body) $('#landing').srcdoc = landingDocument(about, en ? 'en' : 'zh');
}

const i18n = pageI18n((i) => draw(i));
$('#lang-btn').addEventListener('click', () => i18n.set(i18n.lang === 'zh' ? 'en' : 'zh'));
api.get('/about', { page: 'index' }).then((r) => {
  if (r.ok && r.result) about = r.result;
  draw(i18n);
});
