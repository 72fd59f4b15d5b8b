"""A scriptable SSH server for the page's browser tests.

Accepts one password for any user name and every key listed in
<home>/.ssh/authorized_keys (read afresh at each attempt, so a key installed
through the program counts at once). Shells run /bin/bash on a real
pseudo-terminal, commands run through /bin/sh, both with HOME and the working
folder set to <home>, and SFTP serves the file system from <home>. Prints one
JSON line with the port and the host key's fingerprint, then serves until killed.

Usage: python3 peer_ssh.py <home> <password>
"""

import asyncio
import fcntl
import json
import os
import pty
import struct
import sys
import termios

import asyncssh

HOME = os.path.abspath(sys.argv[1])
PASSWORD = sys.argv[2]


def authorized_blobs():
    path = os.path.join(HOME, ".ssh", "authorized_keys")
    blobs = set()
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                try:
                    blobs.add(asyncssh.import_public_key(line).public_data)
                except (asyncssh.KeyImportError, ValueError):
                    pass
    except OSError:
        pass
    return blobs


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def validate_password(self, username, password):
        return password == PASSWORD

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        return key.public_data in authorized_blobs()


def child_env(term):
    return {
        "HOME": HOME,
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TERM": term or "dumb",
        "SHLVL": "1",
        "PS1": "$ ",
        "LANG": "C.UTF-8",
    }


def set_size(fd, cols, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


async def run_shell(process):
    cols, rows, _, _ = process.get_terminal_size()
    master, slave = pty.openpty()
    set_size(master, cols or 80, rows or 24)
    child = await asyncio.create_subprocess_exec(
        "/bin/bash", "--norc", "--noprofile", "-i",
        stdin=slave, stdout=slave, stderr=slave, cwd=HOME,
        env=child_env(process.get_terminal_type()), start_new_session=True,
        preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    loop = asyncio.get_running_loop()
    out_done = loop.create_future()

    def readable():
        try:
            data = os.read(master, 32768)
        except OSError:
            data = b""
        if data:
            process.stdout.write(data)
        else:
            loop.remove_reader(master)
            if not out_done.done():
                out_done.set_result(None)

    loop.add_reader(master, readable)

    async def from_client():
        while True:
            try:
                data = await process.stdin.read(32768)
            except asyncssh.TerminalSizeChanged as change:
                set_size(master, change.width, change.height)
                continue
            except asyncssh.BreakReceived:
                continue
            if not data:
                break
            os.write(master, data)

    reader = asyncio.ensure_future(from_client())
    await out_done
    code = await child.wait()
    reader.cancel()
    os.close(master)
    process.exit(code if code >= 0 else 128 - code)


async def run_command(process):
    child = await asyncio.create_subprocess_exec(
        "/bin/sh", "-c", process.command, stdin=asyncio.subprocess.DEVNULL,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT, cwd=HOME,
        env=child_env(None))
    out, _ = await child.communicate()
    if out:
        process.stdout.write(out)
    code = child.returncode
    process.exit(code if code >= 0 else 128 - code)


async def handle(process):
    try:
        if process.command is None:
            await run_shell(process)
        else:
            await run_command(process)
    except (OSError, asyncssh.Error):
        process.exit(255)


async def main():
    os.makedirs(HOME, exist_ok=True)
    os.chdir(HOME)
    key = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.create_server(
        Server, "127.0.0.1", 0, server_host_keys=[key], process_factory=handle,
        sftp_factory=True, encoding=None, allow_scp=False)
    port = server.sockets[0].getsockname()[1]
    print(json.dumps({"port": port, "fingerprint": key.get_fingerprint("sha256")}), flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    asyncio.run(main())
