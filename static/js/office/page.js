// What every back-office page shares: its texts, the language kept in step
// with the other frames of the back office, and the title.
import { createI18n } from '../lib/i18n.js';
import { texts } from './texts.js';

export function pageI18n(onChange) {
  const i18n = createI18n(texts);
  const render = () => {
    i18n.apply();
    if (onChange) onChange(i18n);
  };
  i18n.onChange(render);
  // Another frame or tab chose a language: follow it.
  window.addEventListener('storage', (e) => {
    if (e.key === 'tarvo.lang' && e.newValue) i18n.set(e.newValue, { remember: false });
  });
  render();
  return i18n;
}

// The section of the navigation that a page belongs to.
export function sectionOf(path) {
  if (path.startsWith('/chat_main')) return 'chat';
  if (path.startsWith('/pannel')) return 'panel';
  if (path.startsWith('/setting_statistics')) return 'stats';
  return 'settings';
}
