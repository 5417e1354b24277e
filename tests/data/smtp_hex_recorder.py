# An SMTP server (aiosmtpd) on 127.0.0.1 port 25 that takes every message
# and appends its bytes, as one line of hex, to a file.
# Usage: smtp_hex_recorder.py LOG HOSTNAME; prints "PORT 25" once listening.
import asyncio
import sys

from aiosmtpd.smtp import SMTP

log = open(sys.argv[1], 'a', buffering=1)


class Handler:
    async def handle_DATA(self, server, session, envelope):
        log.write(envelope.original_content.hex() + '\n')
        return '250 OK'


async def main():
    loop = asyncio.get_running_loop()
    await loop.create_server(lambda: SMTP(Handler(), hostname=sys.argv[2]), '127.0.0.1', 25)
    print('PORT 25', flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
