#!/usr/bin/env python3
"""Scripted peers for the transport tests: proxies and servers that behave
(or misbehave) in exactly one way. Each binds 127.0.0.1 port 0, prints
"PORT <n>" and serves until killed. Usage: peers.py MODE [ARGS...]"""
import base64
import os
import socket
import ssl
import struct
import sys
import threading
import time

LOG = None


def log(*a):
    if LOG:
        with open(LOG, "a") as f:
            f.write(" ".join(str(x) for x in a) + "\n")


def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError
        b += c
    return b


def relay(a, b):
    def pump(x, y):
        try:
            while True:
                d = x.recv(65536)
                if not d:
                    break
                y.sendall(d)
        except OSError:
            pass
        for s in (x, y):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
    threading.Thread(target=pump, args=(a, b), daemon=True).start()
    pump(b, a)


def dribble(s, data, step=3, pause=0.02):
    for i in range(0, len(data), step):
        s.sendall(data[i:i + step])
        time.sleep(pause)


def read_header(s):
    b = b""
    while b"\r\n\r\n" not in b:
        c = s.recv(1)
        if not c:
            raise EOFError
        b += c
    return b.decode("latin-1")


def header_value(h, name):
    for line in h.split("\r\n"):
        if line.lower().startswith(name.lower() + ":"):
            return line.split(":", 1)[1].strip()
    return None


# ---- SOCKS ----

def socks4_only(c, args):
    ver = c.recv(1)
    if ver != b"\x04":
        log("refused version", ver)
        c.close()
        return
    head = recv_exact(c, 7)
    user = b""
    while True:
        ch = recv_exact(c, 1)
        if ch == b"\0":
            break
        user += ch
    port = struct.unpack(">H", head[1:3])[0]
    ip = socket.inet_ntoa(head[3:7])
    log("socks4", ip, port, user.decode())
    d = socket.create_connection((ip, port))
    c.sendall(b"\x00\x5a" + head[1:7])
    relay(c, d)


def socks4_badver(c, args):
    recv_exact(c, 9)
    c.sendall(b"\x04\x5a\x00\x00\x00\x00\x00\x00")
    time.sleep(1)


def socks5(c, args):
    """args: behaviour words: method=N, methodver=N, split, silent, bound=N,
    user=U:P (require that login), rep=N"""
    opts = dict(a.split("=", 1) if "=" in a else (a, "1") for a in args)
    if "silent" in opts:
        time.sleep(30)
        return
    head = recv_exact(c, 2)
    if head[0] != 5:
        c.close()
        return
    methods = recv_exact(c, head[1])
    log("methods", methods.hex())
    method = int(opts.get("method", "2" if "user" in opts else "0"))
    send = (lambda d: dribble(c, d, 1)) if "split" in opts else c.sendall
    send(bytes([int(opts.get("methodver", "5")), method]))
    if method == 2:
        v = recv_exact(c, 2)
        u = recv_exact(c, v[1])
        pl = recv_exact(c, 1)[0]
        p = recv_exact(c, pl)
        log("login", u.decode(), p.decode())
        want = opts.get("user")
        ok = want is None or want == (u + b":" + p).decode()
        send(b"\x01" + (b"\x00" if ok else b"\x01"))
        if not ok:
            return
    elif method not in (0,):
        time.sleep(1)
        return
    req = recv_exact(c, 4)
    if req[3] == 3:
        n = recv_exact(c, 1)[0]
        host = recv_exact(c, n).decode()
    else:
        host = socket.inet_ntoa(recv_exact(c, 4))
    port = struct.unpack(">H", recv_exact(c, 2))[0]
    log("connect", host, port)
    rep = int(opts.get("rep", "0"))
    bound = int(opts.get("bound", "1"))
    if bound == 1:
        tail = b"\x7f\x00\x00\x01\x00\x00"
    elif bound == 3:
        tail = b"\x04host\x00\x00"
    else:
        tail = b"\x00" * 18
    if rep != 0 or bound != 1:
        send(bytes([5, rep, 0, bound]) + tail)
        time.sleep(1)
        return
    d = socket.create_connection((host, port))
    send(bytes([5, 0, 0, 1]) + tail)
    relay(c, d)


def udp_relay(c, args):
    """A SOCKS5 UDP association whose relay answers each client datagram
    with the next crafted datagram of the script."""
    head = recv_exact(c, 2)
    recv_exact(c, head[1])
    c.sendall(b"\x05\x00")
    req = recv_exact(c, 10)
    client = (socket.inet_ntoa(req[4:8]), struct.unpack(">H", req[8:10])[0])
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    c.sendall(b"\x05\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", u.getsockname()[1]))
    log("associate", client)
    replies = [bytes.fromhex(a) for a in args]
    for r in replies:
        d, src = u.recvfrom(65536)
        log("datagram", len(d), d[:10].hex())
        u.sendto(r, src)
    time.sleep(30)


# ---- HTTP CONNECT proxies ----

def http_proxy(c, args):
    mode = args[0]
    state = SERVER_STATE
    state["connections"] += 1
    log("connection", state["connections"])
    while True:
        try:
            h = read_header(c)
        except EOFError:
            return
        log("request", h.split("\r\n")[0], "auth=" + str(header_value(h, "Proxy-Authorization")))
        target = h.split(" ")[1]
        auth = header_value(h, "Proxy-Authorization")
        if mode == "split":
            dribble(c, b"HTTP/1.1 200 Connection established\r\nX-A: 1\r\n\r\n", 5)
        elif mode == "longheader":
            c.sendall(b"HTTP/1.1 200 OK\r\nX-Long: " + b"a" * 9000 + b"\r\n\r\n")
            time.sleep(1)
            return
        elif mode == "silent":
            time.sleep(30)
            return
        elif mode == "pcclose":
            if state["connections"] < 3:
                c.sendall(b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
                          b"Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n")
                c.close()
                return
            c.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
        elif mode == "ntlm":
            if auth is None:
                c.sendall(b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nContent-Length: 4\r\n\r\nnope")
                c.close()
                return
            msg = base64.b64decode(auth.split(" ", 1)[1])
            log("ntlm type", msg[8], "connection", state["connections"], "len", len(msg))
            if msg[8] == 1:
                ch = bytearray(48)
                ch[0:8] = b"NTLMSSP\0"
                ch[8] = 2
                ch[20:22] = b"\x05\x82"
                ch[24:32] = bytes.fromhex("0123456789abcdef")
                body = b"challenge-body"
                c.sendall(b"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM " + base64.b64encode(bytes(ch)) +
                          b"\r\nProxy-Connection: keep-alive\r\nContent-Length: " + str(len(body)).encode() +
                          b"\r\n\r\n" + body)
                continue
            nt = msg[len(msg) - 24:]
            log("nt response", nt.hex())
            c.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
        else:
            c.sendall(b"HTTP/1.1 500 no\r\n\r\n")
            return
        host, port = target.rsplit(":", 1)
        d = socket.create_connection((host, int(port)))
        relay(c, d)
        return


# ---- HTTP origin ----

ORIGIN_DIR = None


def origin(c, args):
    """Paths: /file/NAME serves NAME from the directory (ETag, Last-Modified,
    Range, If-Match and If-Modified-Since); /chunked/SIZES, /chunkext,
    /etagcrlf, /echo (POST: replies with what it read and how), /auth401
    (Basic), /len/N, /cut/N (half of N bytes, then closed)."""
    while True:
        try:
            h = read_header(c)
        except (EOFError, OSError):
            return
        first = h.split("\r\n")[0]
        log("request", first, "|".join(line for line in h.split("\r\n")[1:] if line and
                                       not line.lower().startswith("authorization")))
        path = first.split(" ")[1]
        if path.startswith("http://"):
            path = "/" + path.split("/", 3)[3]
        body = b""
        n = header_value(h, "Content-Length")
        pieces = []
        if n:
            left = int(n)
            while left:
                d = c.recv(min(left, 65536))
                if not d:
                    break
                pieces.append(len(d))
                body += d
                left -= len(d)
        if path.startswith("/file/"):
            name = os.path.join(ORIGIN_DIR, path[6:])
            data = open(name, "rb").read()
            etag = '"v1"'
            lm = "Sun, 06 Nov 1994 08:49:37 GMT"
            if header_value(h, "If-Match") not in (None, etag) or header_value(h, "If-Range") not in (None, etag, lm):
                c.sendall(b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 4\r\n\r\nnone")
                continue
            if header_value(h, "If-Modified-Since") and header_value(h, "Range") is None:
                c.sendall(b"HTTP/1.1 304 Not Modified\r\nETag: " + etag.encode() + b"\r\n\r\n")
                continue
            rng = header_value(h, "Range")
            if rng:
                start = int(rng.split("=")[1].rstrip("-"))
                part = data[start:]
                c.sendall(("HTTP/1.1 206 Partial\r\nETag: %s\r\nLast-Modified: %s\r\nContent-Length: %d\r\n\r\n"
                           % (etag, lm, len(part))).encode() + part)
                continue
            c.sendall(("HTTP/1.1 200 OK\r\nETag: %s\r\nLast-Modified: %s\r\nContent-Length: %d\r\n\r\n"
                       % (etag, lm, len(data))).encode() + data)
        elif path.startswith("/chunked/"):
            out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            for i, s in enumerate(path[9:].split(",")):
                out += ("%X\r\n" % int(s)).encode() + bytes([65 + i]) * int(s) + b"\r\n"
            c.sendall(out + b"0\r\n\r\n")
        elif path == "/chunksplit":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1")
            time.sleep(0.3)
            c.sendall(b"A\r\n" + b"z" * 26 + b"\r\n0\r\n\r\n")
        elif path == "/always412":
            c.sendall(b"HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n")
        elif path == "/chunkext":
            c.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n")
        elif path == "/etagcrlf":
            c.sendall(b"HTTP/1.1 200 OK\r\nETag: \"a\rX-Injected: 1\"\r\nContent-Length: 2\r\n\r\nok")
        elif path.startswith("/len/"):
            size = int(path[5:])
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + b"x" * size)
        elif path.startswith("/cut/"):
            # Announces N bytes, sends half of them and closes.
            size = int(path[5:])
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size + b"x" * (size // 2))
            return
        elif path.startswith("/echo"):
            info = ("%s|%s|%d|%s" % (first.split(" ")[0], header_value(h, "Content-Type"), len(body),
                                     ",".join(str(p) for p in pieces))).encode()
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(info) + info)
        elif path == "/auth401":
            a = header_value(h, "Authorization")
            if a != "Basic " + base64.b64encode(b"web:pw").decode():
                c.sendall(b"HTTP/1.1 401 Who\r\nWWW-Authenticate: Basic realm=\"w\"\r\nContent-Length: 6\r\n\r\ndenied")
                continue
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret")
        else:
            c.sendall(b"HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n")


SERVER_STATE = {"connections": 0}


def main():
    global LOG, ORIGIN_DIR
    mode = sys.argv[1]
    args = sys.argv[2:]
    LOG = os.environ.get("PEER_LOG")
    ORIGIN_DIR = os.environ.get("ORIGIN_DIR", ".")
    handler = {"socks4only": socks4_only, "socks4badver": socks4_badver, "socks5": socks5,
               "udprelay": udp_relay, "http": http_proxy, "origin": origin}[mode]
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    ctx = later = None
    if os.environ.get("PEER_TLS_CERT"):
        ctx = later = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.environ["PEER_TLS_CERT"], os.environ["PEER_TLS_KEY"])
    # Connections after the first may be served with another certificate.
    if os.environ.get("PEER_TLS_CERT_LATER"):
        later = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        later.load_cert_chain(os.environ["PEER_TLS_CERT_LATER"], os.environ["PEER_TLS_KEY_LATER"])
    # A client that asks for this name (SNI) is served with that certificate.
    if os.environ.get("PEER_TLS_SNI") and ctx:
        sni_name, sni_cert, sni_key = os.environ["PEER_TLS_SNI"].split("|")
        named = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        named.load_cert_chain(sni_cert, sni_key)

        def pick(sock, name, _ctx):
            if name == sni_name:
                sock.context = named
        ctx.sni_callback = pick
    print("PORT %d" % s.getsockname()[1], flush=True)

    def serve(c, ctx):
        try:
            if ctx:
                c = ctx.wrap_socket(c, server_side=True)
            handler(c, args)
        except Exception as e:  # a peer that fails just drops the client
            log("error", repr(e))
        finally:
            try:
                c.close()
            except OSError:
                pass

    accepted = 0
    while True:
        c, _ = s.accept()
        accepted += 1
        threading.Thread(target=serve, args=(c, ctx if accepted == 1 else later), daemon=True).start()


if __name__ == "__main__":
    main()
