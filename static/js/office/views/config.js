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

  const mail = $('#mail-form');
  mail.elements.NoticeEmailSmtp.value = values.NoticeEmailSmtp ?? '';
  mail.elements.NoticeEmailAddress.value = values.NoticeEmailAddress ?? '';
  // Saved passwords stay on the server: the field starts empty and only a new one is sent.
  const hasPassword = !!values.NoticeEmailPassword;
  $('#mail-pass-help').hidden = !hasPassword;
  const known = { ...values, NoticeEmailPassword: '' };
  mail.addEventListener('submit', busy($('#mail-save'), async (e) => {
    e.preventDefault();
    const r = await saveChanged(mail, known, { skipEmpty: ['NoticeEmailPassword'] });
    if (r.ok && mail.elements.NoticeEmailPassword.value) {
      mail.elements.NoticeEmailPassword.value = '';
      known.NoticeEmailPassword = '';
      $('#mail-pass-help').hidden = false;
    }
    saveState($('#mail-state'), page.t, r);
  }));
}
