// Changing the agent's own password.
import { settingsPage, saveState, busy, session, $ } from '../settings.js';

const page = settingsPage('passTitle');

if (page) {
  page.me.then((me) => { if (me) $('#pass-username').value = me.username; });
  const form = $('#pass-form');
  form.addEventListener('submit', busy($('#pass-save'), async (e) => {
    e.preventDefault();
    const values = Object.fromEntries(['old_pass', 'new_pass', 'confirm_new_pass'].map((k) => [k, form.elements[k].value]));
    if (!values.new_pass || values.new_pass !== values.confirm_new_pass) {
      saveState($('#pass-state'), page.t, { ok: false, msg: page.t('passMismatch') });
      return;
    }
    const r = await session.post('/modifypass', values);
    saveState($('#pass-state'), page.t, r.ok ? r : { ...r, msg: r.msg === '旧密码不正确' && page.i18n.lang === 'en' ? 'the current password is wrong' : r.msg });
    if (r.ok) form.reset();
  }));
}
