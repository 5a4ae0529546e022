import { describe, test, before } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, newContext, newPage, shot, agent, visitorIdOf, waitFor, registered } from './lib/harness.mjs';
import { newAgent } from '../e2e/lib/api.mjs';

// Without an AI key every visitor message goes straight to the agent.
describe('a transferred visitor', () => {
  let server;
  let admin;
  let bob;
  before(async () => {
    server = await startServer();
    admin = await agent(server);
    await newAgent(server, admin.token, 'bob', 'pw-bob-secret');
    bob = await agent(server, { username: 'bob', password: 'pw-bob-secret' });
  });

  test('hears of the new agent, sees its name, and writes to it from then on', async () => {
    const context = await newContext({ locale: 'zh-CN' });
    const page = await newPage(context);
    await page.goto(`${server.url}/livechat?kefu_id=admin`);
    await page.locator('#status[data-state="online"]').waitFor();
    const visitorId = await visitorIdOf(page);
    await registered(server, visitorId);

    const moved = await admin.get(`/trans_kefu?kefu_id=bob&visitor_id=${encodeURIComponent(visitorId)}`);
    assert.equal(moved.json.msg, '转移成功');
    await page.locator('#notice-text', { hasText: '客服转接到bob' }).waitFor();
    await page.locator('#agent-name', { hasText: 'bob' }).waitFor();

    await page.fill('#input', '你好 bob');
    await page.press('#input', 'Enter');
    const heard = await waitFor(() => bob.messages().find((m) => m.content === '你好 bob'), { what: 'the message at the new agent' });
    assert.equal(heard.id, visitorId);
    assert.equal(admin.messages().filter((m) => m.content === '你好 bob').length, 0, 'not at the old agent');
    await shot(page, 'chat-transferred-zh-desktop');
    await context.close();
  });
});
