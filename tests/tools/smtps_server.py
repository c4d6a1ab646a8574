#!/usr/bin/python3
"""SMTP with implicit TLS for the feedback mail tests.

usage: smtps_server.py CERT KEY PASSWORD LOG

Prints "port N" once it listens on 127.0.0.1, and ends when its standard input closes (the test
process went away). Every AUTH attempt and every message is appended to
LOG as one JSON line: {"auth": {"login", "password", "mechanism", "ok"}} or {"mail": {...}} with
the envelope, the greeting name, the raw message (base64) and the message as Python's mail parser
reads it (decoded headers, the mailboxes of From, To and Reply-To, then each part's type, disposition, file name and bytes).
"""

import asyncio
import base64
import email
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

cert, key, password, log_path = sys.argv[1:5]


def log(record):
    with open(log_path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def authenticator(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    login = auth_data.login.decode("utf-8", "replace")
    given = auth_data.password.decode("utf-8", "replace")
    ok = login == "feedback" and given == password
    log({"auth": {"login": login, "password": given, "mechanism": mechanism, "ok": ok}})
    return AuthResult(success=ok, handled=False)


def part_record(part):
    payload = part.get_payload(decode=True)
    return {
        "contentType": next((v for k, v in part.raw_items() if k.lower() == "content-type"), ""),
        "type": part.get_content_type(),
        "charset": part.get_content_charset(),
        "disposition": part.get_content_disposition(),
        "filename": part.get_filename(),
        "encoding": part.get("Content-Transfer-Encoding", ""),
        "data": base64.b64encode(payload or b"").decode("ascii"),
    }


class Handler:
    async def handle_DATA(self, server, session, envelope):
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        headers = [[name, str(value)] for name, value in msg.items()]
        parts = [part_record(p) for p in msg.iter_parts()] if msg.is_multipart() else []
        addresses = {
            name: [[a.display_name, a.addr_spec] for a in msg[name].addresses]
            for name in ("From", "To", "Reply-To")
            if msg[name] is not None
        }
        log(
            {
                "mail": {
                    "from": envelope.mail_from,
                    "to": envelope.rcpt_tos,
                    "ehlo": session.host_name,
                    "authenticated": session.authenticated,
                    "type": msg.get_content_type(),
                    "headers": headers,
                    "addresses": addresses,
                    "parts": parts,
                    "raw": base64.b64encode(raw).decode("ascii"),
                }
            }
        )
        return "250 2.0.0 accepted"


async def main():
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: SMTP(
            Handler(),
            authenticator=authenticator,
            auth_require_tls=False,  # the whole session is TLS already
            hostname="mail.test",
            decode_data=False,
        ),
        host="127.0.0.1",
        port=0,
        ssl=ctx,
    )
    loop.add_reader(0, lambda: os.read(0, 64) or os._exit(0))
    print("port", server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
