// Greeting, offline reply and notice: what the chat window shows the visitor.
import { settingsPage, saveState, busy, $ } from '../settings.js';
import { loadSettings, saveChanged } from '../config_form.js';

const page = settingsPage('welcomeTitle');
if (page) start();

async function start() {
  const form = $('#texts-form');
  let values = {};
  page.me.then((me) => { if (me) $('#preview-link').href = `/livechat?kefu_id=${encodeURIComponent(me.username)}`; });
  values = await loadSettings();
  for (const key of ['WelcomeMessage', 'OfflineMessage', 'AllNotice']) form.elements[key].value = values[key] ?? '';
  form.addEventListener('submit', busy($('#save-btn'), async (e) => {
    e.preventDefault();
    saveState($('#save-state'), page.t, await saveChanged(form, values));
  }));
}
