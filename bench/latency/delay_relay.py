#!/usr/bin/env python3
"""A loopback TCP relay that plays a distant network: every chunk waits DELAY_MS in each
direction, and the first chunk a client sends waits one round trip more, as its connect would
have. Order within a direction is kept; a chunk never waits for the one behind it to be sent.

    delay_relay.py DELAY_MS TARGET_PORT      (prints the port it listens on, then serves)
"""
import asyncio
import sys


async def pump(reader, writer, delay, first_extra):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(send())
    extra = first_extra
    try:
        while data := await reader.read(65536):
            queue.put_nowait((loop.time() + delay + extra, data))
            extra = 0
    except ConnectionError:
        pass
    queue.put_nowait((loop.time() + delay, b""))
    try:
        await sender
    except ConnectionError:
        pass


async def main():
    delay = int(sys.argv[1]) / 1000
    target = int(sys.argv[2])

    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, server_writer, delay, 2 * delay),
                             pump(server_reader, client_writer, delay, 0))
        client_writer.close()
        server_writer.close()

    server = await asyncio.start_server(relay, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
