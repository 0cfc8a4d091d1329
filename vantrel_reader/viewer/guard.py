"""Who may talk to the viewer: requests carrying the server's random token,
addressed to the bound loopback address.

The token comes in the query (`?token=`, as in the printed address) or in the
X-Viewer-Token header (the page's own requests). The Host header must name the
bound address, so that a page of another site whose name was made to resolve
to 127.0.0.1 (DNS rebinding) is refused even if it learned the port.
"""

import json
import secrets
from typing import Dict, Iterable, Set
from urllib.parse import parse_qs

from starlette.types import ASGIApp, Message, Receive, Scope, Send

TOKEN_HEADER = b"x-viewer-token"
# What every answer carries: nothing cached, no referrer (the page's address
# holds the token), no framing, scripts and styles from the server only.
SECURITY_HEADERS = [
    (b"cache-control", b"no-store"),
    (b"referrer-policy", b"no-referrer"),
    (b"x-content-type-options", b"nosniff"),
    (b"x-frame-options", b"DENY"),
    (b"content-security-policy",
     b"default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     b"img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
]


def new_token() -> str:
    """A new random token for one server."""
    return secrets.token_urlsafe(24)


def allowed_hosts(port: int) -> Set[bytes]:
    """The Host headers that name the bound address."""
    return {("127.0.0.1:%d" % port).encode(), ("localhost:%d" % port).encode()}


class Guard:
    """ASGI middleware: 403 for a request without the token or with a foreign
    Host header; the security headers on every answer."""

    def __init__(self, app: ASGIApp, token: str, hosts: Iterable[bytes]) -> None:
        self.app = app
        self.token = token.encode()
        self.hosts = {h.lower() for h in hosts}

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            if scope["type"] == "lifespan":
                await self.app(scope, receive, send)
            return  # no websockets
        headers = dict(scope["headers"])
        if headers.get(b"host", b"").lower() not in self.hosts:
            await _refuse(send, "foreign Host header")
            return
        if not self._has_token(scope, headers):
            await _refuse(send, "missing or wrong token")
            return

        async def send_secured(message: Message) -> None:
            if message["type"] == "http.response.start":
                message = dict(message)
                message["headers"] = list(message.get("headers", [])) + SECURITY_HEADERS
            await send(message)

        await self.app(scope, receive, send_secured)

    def _has_token(self, scope: Scope, headers: Dict[bytes, bytes]) -> bool:
        given = headers.get(TOKEN_HEADER)
        if given is None:
            values = parse_qs(scope.get("query_string", b"").decode("latin-1")).get("token")
            given = values[0].encode("utf-8") if values else b""
        return secrets.compare_digest(given, self.token)


async def _refuse(send: Send, reason: str) -> None:

    body = json.dumps({"error": reason}).encode()
    await send({"type": "http.response.start", "status": 403,
                "headers": [(b"content-type", b"application/json"),
                            (b"content-length", str(len(body)).encode())] + SECURITY_HEADERS})
    await send({"type": "http.response.body", "body": body})
