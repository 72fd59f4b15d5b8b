"""A scriptable SSH server for tests, on 127.0.0.1.

Accepts password and keyboard-interactive logins (three prompts, each to be
answered with the password), never public keys. Commands: "exit N" ends with
status N, "signal NAME" with that signal, "stall" prints "stalling" and logs the signal and close that end it, anything else is
echoed back, or with --shell-home run by /bin/sh with HOME set there. Writes "port N" to --port-file once listening, and one line per
authentication attempt and global request to --log.
"""
import argparse
import asyncio
import sys

import asyncssh
from asyncssh import connection
from asyncssh.constants import MSG_GLOBAL_REQUEST

args = None


def log(line):
    if args.log:
        with open(args.log, 'a') as f:
            f.write(line + '\n')


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        log('auth publickey')
        return False

    def password_auth_supported(self):
        return not args.no_password

    def validate_password(self, username, password):
        log('auth password')
        return not args.kbdint_only and password == args.password

    def kbdint_auth_supported(self):
        return True

    def get_kbdint_challenge(self, username, lang, submethods):
        log('auth keyboard-interactive')
        return '', '', '', [('One: ', False), ('Two: ', False), ('Three: ', False)]

    def validate_kbdint_response(self, username, responses):
        log('answers %d %s' % (len(responses), all(r == args.password for r in responses)))
        return len(responses) == 3 and all(r == args.password for r in responses)

    def session_requested(self):
        if args.refuse_sessions:
            raise asyncssh.ChannelOpenError(asyncssh.OPEN_ADMINISTRATIVELY_PROHIBITED,
                                            'sessions are refused here')
        return True


async def handle(process):
    cmd = process.command or ''
    if cmd.startswith('exit '):
        process.exit(int(cmd[5:]))
    elif cmd.startswith('signal '):
        process.exit_with_signal(cmd[7:])
    elif cmd == 'stall':
        process.stdout.write('stalling\n')
        try:
            while await process.stdin.read(4096):
                pass
        except asyncssh.SignalReceived as e:
            log('signal ' + e.signal)
        await process.channel.wait_closed()
        log('closed')
    elif args.shell_home:
        proc = await asyncio.create_subprocess_exec(
            '/bin/sh', '-c', cmd, env={'HOME': args.shell_home, 'PATH': '/usr/bin:/bin'},
            stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
        out, _ = await proc.communicate()
        process.stdout.write(out.decode('utf-8', 'replace'))
        process.exit(proc.returncode if proc.returncode >= 0 else 128 - proc.returncode)
    else:
        process.stdout.write(cmd + '\n')
        process.exit(0)


def log_global_requests():
    original = connection.SSHConnection._packet_handlers[MSG_GLOBAL_REQUEST]

    def logged(self, pkttype, pktid, packet):
        start = packet._idx
        name = packet.get_string()
        packet._idx = start  # let the original read it again
        log('global ' + name.decode('ascii', 'replace'))
        original(self, pkttype, pktid, packet)

    for cls in (connection.SSHConnection, connection.SSHServerConnection):
        handlers = dict(cls._packet_handlers)
        handlers[MSG_GLOBAL_REQUEST] = logged
        cls._packet_handlers = handlers


async def main():
    server = await asyncssh.create_server(
        Server, '127.0.0.1', 0, server_host_keys=[args.host_key],
        process_factory=None if args.refuse_sessions else handle, keepalive_interval=0)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + '.tmp', 'w') as f:
        f.write('%d\n' % port)
    import os
    os.rename(args.port_file + '.tmp', args.port_file)
    await asyncio.Future()


if __name__ == '__main__':
    p = argparse.ArgumentParser()
    p.add_argument('--host-key', required=True)
    p.add_argument('--port-file', required=True)
    p.add_argument('--password', default='secret')
    p.add_argument('--log')
    p.add_argument('--kbdint-only', action='store_true')
    p.add_argument('--no-password', action='store_true')
    p.add_argument('--refuse-sessions', action='store_true')
    p.add_argument('--shell-home')
    args = p.parse_args()
    log_global_requests()
    asyncio.run(main())
