// The embed snippet for this server and this agent, ready to copy.
import { settingsPage, $ } from '../settings.js';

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
  });
}
