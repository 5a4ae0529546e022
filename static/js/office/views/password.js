// Changing the agent's own password. A login with the demo password (or one
// the administrator reset) comes here first: the menu waits until the new
// password is saved, which brings a token that opens the back office.
import { settingsPage, saveState, refusalText, busy, session, $ } from '../settings.js';

const MIN_LENGTH = 8;
const first = session.passwordChangePending();
const page = settingsPage('passTitle');

if (page) {
  $('#first-login').hidden = !first;
  $('#settings-menu').hidden = first;
  page.me.then((me) => { if (me) $('#pass-username').value = me.username; });
  const form = $('#pass-form');
  const failed = (msg) => saveState($('#pass-state'), page.t, { ok: false, msg });
  form.addEventListener('submit', busy($('#pass-save'), async (e) => {
    e.preventDefault();
    const values = Object.fromEntries(['old_pass', 'new_pass', 'confirm_new_pass'].map((k) => [k, form.elements[k].value]));
    if (values.new_pass.length < MIN_LENGTH) return failed(page.t('passTooShort'));
    if (values.new_pass !== values.confirm_new_pass) return failed(page.t('passMismatch'));
    const r = await session.post('/modifypass', values);
    if (!r.ok) return failed(refusalText(page.t, r.msg));
    form.reset();
    if (typeof r.result?.token === 'string' && r.result.token) {
      session.setToken(r.result.token);
      $('#pass-state').classList.remove('error');
      $('#pass-state').textContent = page.t('passFirstDone');
      window.location.assign('/main');
      return undefined;
    }
    return saveState($('#pass-state'), page.t, r);
  }));
}
