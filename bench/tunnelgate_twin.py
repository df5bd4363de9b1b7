"""Pure-Python asyncio twin of tunnelgate, the baseline of bench_tunnelgate.py.

The same protocol, the same statements and the same pool settings as the
service, written as plain runtime coroutines, so the benchmark compares the
C++ coroutines with what the runtime does by itself. Not product code.

    /usr/bin/python3 tunnelgate_twin.py [--path SOCKET]
"""
import argparse
import asyncio
import json
import logging
import os
import sys

import psycopg  # noqa: F401 -- imported before the preamble, as the service does
import psycopg_pool

activate_this_file = "/var/lib/velmora/environment/bin/activate_this.py"
with open(activate_this_file) as f:
    exec(compile(f.read(), activate_this_file, "exec"), {"__file__": activate_this_file})
sys.path.append("/usr/lib/velmora")
os.environ["DJANGO_SETTINGS_MODULE"] = "velmora.settings"
os.environ["DJANGO_DISABLE_SENTRY"] = "true"
import django  # noqa: E402

django.setup()
from django.conf import settings as django_settings  # noqa: E402
from velmora.utils import systemd_notify  # noqa: E402

logger = logging.getLogger("mgmtvpnauth")

OPENVPN_IPV4_NETWORK = django_settings.OPENVPN_NETWORK
OPENVPN_IPV6_NETWORK = django_settings.OPENVPN_IPV6_NETWORK

NODE_LOOKUP_SQL = "SELECT node_status_id, openvpn_ip, openvpn_ipv6 FROM velnode_node WHERE id = %s"
CONNECT_SQL = """
                    UPDATE velnode_nodestatus SET
                        openvpn_connected = true,
                        openvpn_client_connected = NOW(),
                        openvpn_client_addr = %s
                    WHERE id = %s
                    """
DISCONNECT_SQL = """
                    UPDATE velnode_nodestatus SET
                        openvpn_connected = false,
                        openvpn_client_disconnected = NOW()
                    WHERE id = (
                        SELECT node_status_id
                        FROM velnode_node
                        WHERE ID = %s
                    )
                    """


class EventError(Exception):
    pass


READ_TIMEOUT = 5  # seconds: the service's wait for a request


class EventManager:
    def __init__(self, ipv4_network, ipv6_network, pool, path="/run/velmora/mgmtvpn-event.sock",
                 check_interval=10):
        self.ipv4_network = ipv4_network
        self.ipv6_network = ipv6_network
        self.pool = pool
        self.path = path
        self.check_interval = check_interval

    async def main(self):
        server = await asyncio.start_unix_server(self.handle_request, path=self.path)
        os.chmod(self.path, 0o666)
        systemd_notify("READY=1")
        async with server:
            await server.serve_forever()

    async def handle_request(self, reader, writer):
        data = None
        try:
            try:
                data = await asyncio.wait_for(reader.read(1024), READ_TIMEOUT)
            except TimeoutError:
                logger.error(f"No request within {READ_TIMEOUT} seconds: connection closed")
                writer.close()
                await writer.wait_closed()
                return
            request = json.loads(data)
            if "event" not in request:
                raise EventError('Invalid event data: missing "event"')
            event = request["event"]
            if event == "connect":
                response = await self.handle_connect(request)
            elif event == "disconnect":
                response = await self.handle_disconnect(request)
            else:
                raise EventError(f'Unknown event "{event}"')
        except EventError as e:
            logger.error(f"Request failed: {e}")
            response = {"error": f"{e}"}
        except ValueError:
            logger.error("Request is not valid JSON")
            response = {"error": "Request is not valid JSON"}
        except Exception:
            logger.exception(f'Caught exception handling request: "{data}"')
            response = {"error": "Internal error"}
        writer.write(json.dumps(response).encode())
        await writer.drain()
        writer.close()
        await writer.wait_closed()

    async def handle_connect(self, request):
        if "client_addr" not in request:
            raise EventError('Invalid event data: missing "client_addr"')
        async with self.pool.connection() as conn:
            async with conn.cursor() as cur:
                await cur.execute(NODE_LOOKUP_SQL, (request["id"],))
                row = await cur.fetchone()
                if not row:
                    raise EventError(f"Invalid node ID {request['id']}")
                node_status_id, openvpn_ip, openvpn_ipv6 = row
                await cur.execute(CONNECT_SQL, (request["client_addr"], node_status_id))
                logger.info(f"Node {request['id']} connected")
                return {
                    "local_ipv4": str(openvpn_ip),
                    "remote_ipv4": str(self.ipv4_network[1]),
                    "network_ipv4": str(self.ipv4_network.network_address),
                    "netmask_ipv4": str(self.ipv4_network.netmask),
                    "local_ipv6": str(openvpn_ipv6),
                    "network_ipv6": str(self.ipv6_network),
                }

    async def handle_disconnect(self, request):
        async with self.pool.connection() as conn:
            async with conn.cursor() as cur:
                await cur.execute(DISCONNECT_SQL, (request["id"],))
                logger.info(f"Node {request['id']} disconnected")
                return {}


async def main(path, dbname="velmora", dbuser="velmora"):
    async with psycopg_pool.AsyncConnectionPool(f"dbname={dbname} user={dbuser}", kwargs={"autocommit": True}) as pool:
        manager = EventManager(OPENVPN_IPV4_NETWORK, OPENVPN_IPV6_NETWORK, pool=pool, path=path)
        await manager.main()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="asyncio twin of tunnelgate")
    parser.add_argument("--path", default="/run/velmora/mgmtvpn-event.sock")
    args = parser.parse_args()
    handler = logging.StreamHandler(sys.stdout)
    logger.setLevel(logging.INFO)
    handler.setLevel(logging.INFO)
    logger.addHandler(handler)
    logger.info("Starting management VPN auth service")
    try:
        asyncio.run(main(args.path))
    except KeyboardInterrupt:
        pass
