// A real SMTP server (npm smtp-server) for tests of the mail client, driven
// over standard input and output so that tests in any language can use it.
//
//   node smtp_peer.mjs DIR [--no-tls] [--no-auth]
//
// Makes in DIR a test certificate authority ("ca.pem"), a server certificate
// it signed for the name "localhost" only, and a second authority that signed
// nothing ("other-ca.pem"). Listens on 127.0.0.1 and writes one JSON line per
// event to standard output:
//   {"event":"listening","port":N}
//   {"event":"auth","method":"PLAIN","username":..,"password":..,"secure":bool}
//   {"event":"mail","from":..,"to":[..],"data":TEXT,"secure":bool}
// The data is the message as received (UTF-8), after the server undid the
// dot-stuffing.
// Log-in succeeds with the password "peer-password" only. Ends when standard
// input closes.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';

const [dir, ...flags] = process.argv.slice(2);
const tls = !flags.includes('--no-tls');
const auth = !flags.includes('--no-auth');

const PASSWORD = 'peer-password';

function openssl(...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

function makeCertificates() {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  for (const name of ['ca', 'other-ca']) {
    openssl('req', '-x509', ...ec, '-keyout', `${name}.key`, '-out', `${name}.pem`, '-days', '2',
      '-subj', `/CN=tarvo test ${name}`, '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign');
  }
  openssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext');
}

function emit(event) {
  process.stdout.write(`${JSON.stringify(event)}\n`);
}

makeCertificates();

const disabled = [];
if (!tls) disabled.push('STARTTLS');
if (!auth) disabled.push('AUTH');

const server = new SMTPServer({
  logger: false,
  disableReverseLookup: true,
  key: fs.readFileSync(path.join(dir, 'server.key')),
  cert: fs.readFileSync(path.join(dir, 'server.pem')),
  disabledCommands: disabled,
  authMethods: ['PLAIN', 'LOGIN'],
  authOptional: !auth,
  // Plain-text log-in is allowed so that a client that would send its
  // password without TLS is seen doing it.
  allowInsecureAuth: true,
  onAuth(a, session, done) {
    emit({ event: 'auth', method: a.method, username: a.username, password: a.password, secure: !!session.secure });
    if (a.password !== PASSWORD) return done(new Error('Invalid username or password'));
    return done(null, { user: a.username });
  },
  onData(stream, session, done) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      emit({
        event: 'mail',
        from: session.envelope.mailFrom.address,
        to: session.envelope.rcptTo.map((r) => r.address),
        data: Buffer.concat(chunks).toString('utf8'),
        secure: !!session.secure,
      });
      done();
    });
  },
});

// A client that drops a handshake it does not trust is an expected event here.
server.on('error', (err) => {
  if (!/TLS session/.test(err.message)) process.stderr.write(`smtp peer: ${err.message}\n`);
});
server.listen(0, '127.0.0.1', () => emit({ event: 'listening', port: server.server.address().port }));
process.stdin.resume();
process.stdin.on('end', () => server.close(() => process.exit(0)));
