#!/usr/bin/python3
"""A small SMTP server for tests, on a free loopback port.

Prints the port on the first line of standard output, then serves until it
is terminated. Every event (EHLO, AUTH, MAIL, RCPT, DATA) is appended to the
--out file as one JSON line.
"""
import argparse
import asyncio
import base64
import json
import logging
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--out", required=True)
    ap.add_argument("--cert", help="certificate file: offer STARTTLS")
    ap.add_argument("--key", help="key file of --cert")
    ap.add_argument("--user", help="accept AUTH from this user")
    ap.add_argument("--password", default="")
    ap.add_argument("--auth-require-tls", action="store_true",
                    help="list AUTH only after STARTTLS")
    ap.add_argument("--reject-rcpt", action="append", default=[],
                    help="refuse this recipient with 550")
    ap.add_argument("--no-ehlo", action="store_true", help="refuse EHLO")
    args = ap.parse_args()

    logging.getLogger("mail.log").setLevel(logging.CRITICAL + 1)
    out = open(args.out, "a", buffering=1)

    def record(**kw):
        out.write(json.dumps(kw) + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            if args.no_ehlo:
                record(event="ehlo-refused", name=hostname)
                return ["502 EHLO not implemented"]
            session.host_name = hostname
            record(event="ehlo", name=hostname, tls=session.ssl is not None,
                   extensions=[r[4:] for r in responses[1:]])
            return responses

        async def handle_HELO(self, server, session, envelope, hostname):
            session.host_name = hostname
            record(event="helo", name=hostname)
            return "250 {}".format(server.hostname)

        async def handle_MAIL(self, server, session, envelope, address, options):
            record(event="mail", address=address, options=options,
                   tls=session.ssl is not None, authenticated=bool(session.authenticated))
            envelope.mail_from = address
            envelope.mail_options.extend(options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            record(event="rcpt", address=address)
            if address in args.reject_rcpt:
                return "550 no such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            auth = session.auth_data
            record(event="data", mail_from=envelope.mail_from, rcpt_tos=envelope.rcpt_tos,
                   content=base64.b64encode(envelope.content).decode(),
                   tls=session.ssl is not None,
                   login=auth.login.decode() if isinstance(auth, LoginPassword) else None)
            return "250 Message accepted"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and args.user is not None
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        record(event="auth", mechanism=mechanism, tls=session.ssl is not None,
               login=auth_data.login.decode() if isinstance(auth_data, LoginPassword) else None,
               password=auth_data.password.decode() if isinstance(auth_data, LoginPassword) else None,
               ok=ok)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(Handler(), hostname="test.invalid", tls_context=tls,
                    authenticator=authenticator,
                    auth_require_tls=args.auth_require_tls,
                    auth_exclude_mechanism=["LOGIN"], loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host=args.host, port=0))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    try:
        loop.run_forever()
    finally:
        server.close()
        out.close()


if __name__ == "__main__":
    main()
