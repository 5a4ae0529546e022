// The embed snippet for this server and this agent, ready to copy, and the
// sites whose pages may show the chat window (the administrator's setting).
import { settingsPage, saveState, busy, session, $ } from '../settings.js';
import { saveChanged } from '../config_form.js';

const page = settingsPage('deployTitle');

// An attribute value in double quotes.
const attr = (s) => String(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

export function snippetFor(origin, kefuId) {
  return `<script src="${attr(origin)}/static/js/widget.js" data-kefu-id="${attr(kefuId)}" async></script>`;
}

async function copy(text, state) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without the clipboard permission: select the text so that Ctrl+C copies it.
    const range = document.createRange();
    range.selectNodeContents(state === 'snippet' ? $('#snippet') : $('#chat-link'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  }
  $('#copy-state').textContent = page.t('copied');
}

if (page) {
  page.me.then((me) => {
    const kefu = me?.username || 'admin';
    const snippet = snippetFor(location.origin, kefu);
    const link = `${location.origin}/livechat?kefu_id=${encodeURIComponent(kefu)}`;
    $('#snippet').textContent = snippet;
    $('#chat-link').textContent = link;
    $('#open-link').href = link;
    $('#copy-snippet').addEventListener('click', () => copy(snippet, 'snippet'));
    $('#copy-link').addEventListener('click', () => copy(link, 'link'));
    frameSites(session.isAdmin(me));
  });
}

async function frameSites(admin) {
  const form = $('#frame-form');
  // The open read serves the administrator's value to every agent.
  const r = await session.get('/config', { key: 'ChatFrameAncestors' });
  const values = { ChatFrameAncestors: r.ok && typeof r.result === 'string' ? r.result : '' };
  form.elements.ChatFrameAncestors.value = values.ChatFrameAncestors;
  form.elements.ChatFrameAncestors.readOnly = !admin;
  $('#frame-readonly').hidden = admin;
  $('#frame-save').hidden = !admin;
  form.addEventListener('submit', busy($('#frame-save'), async (e) => {
    e.preventDefault();
    saveState($('#frame-state'), page.t, await saveChanged(form, values));
  }));
}
