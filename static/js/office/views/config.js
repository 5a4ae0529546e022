// The AI assistant's prompt and knowledge (the administrator's to change) and
// the mail alerts. The stored mail password is never put into the page.
import { settingsPage, saveState, busy, session, $ } from '../settings.js';
import { loadSettings, saveChanged } from '../config_form.js';

const page = settingsPage('configTitle');
if (page) start();

async function showDefaultPrompt() {
  const r = await session.get('/ai_default_prompt');
  if (!r.ok || typeof r.result !== 'string') return;
  $('#default-prompt-text').textContent = r.result;
  $('#default-prompt').hidden = false;
  $('#default-prompt').open = !$('#AIPrompt').value;
}

async function start() {
  const [values, me] = await Promise.all([loadSettings(), page.me]);
  const ai = $('#ai-form');
  const admin = session.isAdmin(me);
  for (const key of ['AIPrompt', 'FrequentlyAskedQuestions']) {
    ai.elements[key].value = values[key] ?? '';
    ai.elements[key].readOnly = !admin;
  }
  $('#ai-readonly').hidden = admin;
  $('#ai-save').hidden = !admin;
  showDefaultPrompt();
  ai.addEventListener('submit', busy($('#ai-save'), async (e) => {
    e.preventDefault();
    saveState($('#ai-state'), page.t, await saveChanged(ai, values));
  }));

  secretForm($('#mail-form'), values, 'NoticeEmailPassword', $('#mail-pass-help'), $('#mail-save'), $('#mail-state'));
  secretForm($('#wechat-form'), values, 'WeixinToken', $('#wechat-help'), $('#wechat-save'), $('#wechat-state'));
}

// A form with one secret: the stored value never comes into the page, the
// field starts empty and only a new value is sent.
function secretForm(form, values, secret, help, button, state) {
  for (const field of form.querySelectorAll('input[name]')) if (field.name !== secret) field.value = values[field.name] ?? '';
  help.hidden = !values[secret];
  const known = { ...values, [secret]: '' };
  form.addEventListener('submit', busy(button, async (e) => {
    e.preventDefault();
    const r = await saveChanged(form, known, { skipEmpty: [secret] });
    if (r.ok && form.elements[secret].value) {
      form.elements[secret].value = '';
      known[secret] = '';
      help.hidden = false;
    }
    saveState(state, page.t, r);
  }));
}
