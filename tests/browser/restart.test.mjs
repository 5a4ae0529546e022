// The real chat window and back office behind haproxy while every node of
// three is stopped (SIGTERM) and started again in turn: each time their
// sockets are closed with 1001, they connect again through the balancer,
// and messages reach them afterwards.
import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './lib/harness.mjs';
import { signIn, visit, say } from './lib/office.mjs';
import { startCluster } from '../e2e/lib/cluster.mjs';

describe('pages through a rolling restart', () => {
  let c;
  before(async () => { c = await startCluster(); });

  test('the chat window and the workplace come back after each node stops, and still chat', async () => {
    const office = await signIn(c.front, { address: '198.51.100.20', locale: 'en-US' });
    const chat = await visit(c.front, { address: '198.51.100.21', name: 'Rolf', locale: 'en-US' });
    // Sockets opened from now on: each is a page connecting again.
    const opened = new Map([[office.page, 0], [chat.page, 0]]);
    for (const page of opened.keys()) page.on('websocket', () => opened.set(page, opened.get(page) + 1));
    const states = () => Promise.all([
      chat.page.locator('#status').getAttribute('data-state'),
      office.chat.locator('#conn').getAttribute('data-state'),
    ]);

    for (let i = 0; i < 3; i++) {
      c.nodes[i].proc.kill('SIGTERM');
      assert.deepEqual(await c.nodes[i].exited, { code: 0, signal: null });
      await c.restart(i);
      // Whichever node held them, both pages are (again) online.
      await waitFor(async () => (await states()).join() === 'online,open', { timeoutMs: 15000,
        what: `both pages online after node ${i} stopped` });
    }
    // Each page connected again at least once: the node that held it stopped.
    assert.ok([...opened.values()].every((n) => n >= 1), JSON.stringify([...opened.values()]));

    // Both ways between the two pages, wherever they are now.
    await office.chat.locator('#visitor-list .visitor', { hasText: 'Rolf' }).click();
    await say(chat.page, 'still there?');
    await office.chat.locator('.msg-theirs .bubble', { hasText: 'still there?' }).waitFor();
    await office.chat.locator('#input').fill('yes, after three restarts');
    await office.chat.locator('#input').press('Enter');
    await chat.page.locator('.msg-agent .bubble', { hasText: 'yes, after three restarts' }).waitFor();
    await Promise.all([office.context.close(), chat.context.close()]);
  });
});
