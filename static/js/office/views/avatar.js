// The agent's own picture and display name, as visitors see them.
import { settingsPage, saveState, busy, session, $ } from '../settings.js';
import { safeImageSrc } from '../../lib/dom.js';
import { uploadUrl } from '../../lib/content.js';

const DEFAULT_AVATAR = '/static/images/4.jpg';
const page = settingsPage('avatarTitle');

if (page) start();

async function start() {
  const me = await page.me;
  if (me) {
    $('#avatar').src = safeImageSrc(me.avator, DEFAULT_AVATAR);
    $('#nickname').value = me.nickname || '';
  }
  $('#avatar-input').addEventListener('change', async (e) => {
    const file = e.target.files?.[0];
    e.target.value = '';
    if (!file) return;
    const up = await session.upload('/uploadimg', 'imgfile', file);
    if (!up.ok || !up.result?.path) {
      saveState($('#avatar-state'), page.t, up);
      return;
    }
    const path = uploadUrl(up.result.path);
    const r = await session.post('/modifyavator', { avator: path });
    saveState($('#avatar-state'), page.t, r);
    if (r.ok) $('#avatar').src = path;
  });
  $('#nick-form').addEventListener('submit', busy($('#nick-save'), async (e) => {
    e.preventDefault();
    const nickname = $('#nickname').value.trim();
    if (!nickname) return;
    saveState($('#nick-state'), page.t, await session.post('/kefuinfo', { nickname }));
  }));
}
