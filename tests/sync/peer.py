"""An independent reader and writer of the vault keys, sealed blobs and backup
files, written from the format description alone. Arguments are hexadecimal;
input bytes come on standard input; results go to standard output."""
import base64
import gzip
import hashlib
import hmac
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def arg(i):
    return bytes.fromhex(sys.argv[i])


def derive(email, password):
    normal = email.decode().strip().lower()
    master = hashlib.pbkdf2_hmac("sha256", password, b"tarvok-v1:" + normal.encode(), 310000, 32)
    enc = hmac.new(master, b"enc", hashlib.sha256).digest()
    auth = hmac.new(master, b"auth", hashlib.sha256).digest()
    return enc, auth


def seal(key, members):
    nonce = os.urandom(12)
    packed = b"".join(gzip.compress(m) for m in members)
    return base64.b64encode(nonce + AESGCM(key).encrypt(nonce, packed, None)).decode()


def unseal(key, text):
    raw = base64.b64decode(text, validate=True)
    return gzip.decompress(AESGCM(key).decrypt(raw[:12], raw[12:], None))


def main():
    cmd = sys.argv[1]
    data = sys.stdin.buffer.read()
    if cmd == "derive":
        enc, auth = derive(arg(2), arg(3))
        print(enc.hex(), auth.hex())
    elif cmd == "pbkdf2":
        n = int(sys.argv[4])
        print(hashlib.pbkdf2_hmac("sha256", arg(2), arg(3), n, int(sys.argv[5])).hex())
    elif cmd == "seal":
        # A "|" in the plaintext splits it into separate gzip members.
        print(seal(arg(2), data.split(b"|")))
    elif cmd == "sealraw":
        # The input sealed as it is, without compressing it first.
        nonce = os.urandom(12)
        print(base64.b64encode(nonce + AESGCM(arg(2)).encrypt(nonce, data, None)).decode())
    elif cmd == "open":
        print(unseal(arg(2), data.decode()).hex())
    elif cmd == "backup":
        password, iterations = arg(2), int(sys.argv[3])
        salt = os.urandom(16)
        key = hashlib.pbkdf2_hmac("sha256", password, salt, iterations, 32)
        print(json.dumps({"format": "nimbrel-backup", "v": 1,
                          "salt": base64.b64encode(salt).decode(), "iter": iterations,
                          "blob": seal(key, [data])}))
    elif cmd == "restore":
        f = json.loads(data)
        key = hashlib.pbkdf2_hmac("sha256", arg(2), base64.b64decode(f["salt"]), f["iter"], 32)
        print(unseal(key, f["blob"]).hex())


main()
