// Texts in Chinese and English. The language comes from (in this order) an
// explicit choice kept in localStorage, a language the page was asked for,
// and the browser's languages; anything not Chinese is English.
//
//   const i18n = createI18n({ zh: {...}, en: {...} }, { requested: 'en' });
//   i18n.t('hello', { name: 'Ann' })   // "{name}" in a text is replaced
//   i18n.apply(root)                   // fills [data-i18n], [data-i18n-title], [data-i18n-placeholder], [data-i18n-aria-label]
//   i18n.set('zh'); i18n.onChange(fn)

const KEY = 'tarvo.lang';
export const LANGS = ['zh', 'en'];

export function pickLanguage(requested, browserLanguages) {
  const norm = (l) => (typeof l === 'string' ? l.toLowerCase() : '');
  const r = norm(requested);
  if (r.startsWith('zh')) return 'zh';
  if (r.startsWith('en')) return 'en';
  for (const l of browserLanguages || []) {
    const n = norm(l);
    if (n.startsWith('zh')) return 'zh';
    if (n.startsWith('en')) return 'en';
  }
  return 'en';
}

function stored() {
  try { return localStorage.getItem(KEY) || ''; } catch { return ''; }
}

export function createI18n(dict, { requested = '' } = {}) {
  const listeners = new Set();
  let lang = pickLanguage(stored() || requested, navigator.languages || [navigator.language]);

  const t = (key, vars) => {
    const text = dict[lang]?.[key] ?? dict.en?.[key] ?? key;
    if (!vars) return text;
    return text.replace(/\{(\w+)\}/g, (m, name) => (name in vars ? String(vars[name]) : m));
  };

  const apply = (root = document) => {
    document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
    for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
    for (const [attr, data] of [['title', 'i18nTitle'], ['placeholder', 'i18nPlaceholder'], ['aria-label', 'i18nAriaLabel']]) {
      for (const node of root.querySelectorAll(`[data-${attr === 'aria-label' ? 'i18n-aria-label' : `i18n-${attr}`}]`)) {
        node.setAttribute(attr, t(node.dataset[data]));
      }
    }
  };

  return {
    t,
    apply,
    get lang() { return lang; },
    set(next, { remember = true } = {}) {
      if (!LANGS.includes(next) || next === lang) return;
      lang = next;
      if (remember) {
        try { localStorage.setItem(KEY, lang); } catch { /* storage unavailable */ }
      }
      apply();
      for (const fn of listeners) fn(lang);
    },
    onChange(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}
