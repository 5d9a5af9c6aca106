"""The replies to the five data commands byte for byte end to end: mgmt_peer
sends 2105, 2107, 2109, 2111 and 2113 through a real hxl to agentmain on the
recording adapter; each reply payload it records (the length field, the
three texts, the raw fields after them) equals the payload rebuilt here with
struct from the field table of the replies."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agentfixture import Agent, check, finish, fixture, peer_lines, peer_name, wait_for  # noqa: E402

PRODUCT = "SLF_PRODUCT_BRISEL_LN"


def z(s):
    return (s if isinstance(s, bytes) else s.encode()) + b"\0"


def recorded(r):
    """The reply payload as mgmt_peer read it: length, source type, source id, document, the rest."""
    return (struct.pack(">I", int(r.get("size", "0"))) + z(r.get("product", "")) + z(r.get("srcid", "")) +
            z(r.get("document", "").replace("\\n", "\n")) + bytes.fromhex(r.get("rest", "")))


def payload(*fields):
    """The field table: texts with their NUL, raw bytes as they are; the length in front."""
    body = b"".join(f if isinstance(f, bytes) else z(f) for f in fields)
    return struct.pack(">I", len(body)) + body


def standard(guid, msg_type, code):
    return ("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='%s' SrcID='%s' DstType='SLF_PRODUCT_QUAV' "
            "DstID='000000000000-00000000-0000-0000-0000' Version='2.0'>\n<MSG Type='%s'>\n"
            "<P Name='ReturnCode' Value='%d'/>\n</MSG>\n</Document>\n" % (PRODUCT, guid, msg_type, code))


def generic(guid):
    return ('<Document SrcType="%s" SrcID="%s" DstType="SLF_PRODUCT_GENERIC" '
            'DstID="XXXXXXXX-XXXX-XXXX-XXXXXXXXXXXX" Version="2.0"><MSG Type="SC_CMD_GENERIC_COMMAND_REPLY">'
            '<P Name="ReturnCode" Value="0"/><P Name="ErrorDescription" Value="SC_CMD_GENERIC_COMMAND_REPLY"/>'
            '</MSG></Document>' % (PRODUCT, guid))


def command_doc(msg_type, body=""):
    return ("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_QUAV' SrcID='x' "
            "DstType='%s' DstID='y' Version='2.0'>\n<MSG Type='%s'>\n%s</MSG>\n</Document>\n" % (PRODUCT, msg_type, body))


def main():
    fx = fixture()
    agent = None
    try:
        peer = fx.start_mgmt_peer()
        agent = Agent(fx)
        agent.start()
        check(wait_for(lambda: agent.calls().count("EN_generateStatusLog(1) = 0") >= 2, 60), "agent started")
        guid = agent.entity().get("ENTITY_guid", "")
        n = [0]

        def send(type_, body, raw):
            n[0] += 1
            path = fx.path("cmd%d" % n[0])
            with open(path, "wb") as f:
                f.write(body if isinstance(body, bytes) else body.encode())
            seen = len([l for l in peer_lines(fx, "reply") if l["request"] == str(type_)])
            peer.stdin.write(("%s %d 0 %s\n" % ("sendblock" if raw else "send", type_, peer_name(fx, path))).encode())
            peer.stdin.flush()
            got = wait_for(lambda: [l for l in peer_lines(fx, "reply") if l["request"] == str(type_)][seen:], 30)
            return got[0] if got else {}

        cases = [
            (2105, payload(PRODUCT, "src", "<req/>", "DATA-1")[4:], True, "2106",
             payload(PRODUCT, guid, "", "DATA-1", struct.pack(">I", 12), b"config-image", b"\0")),
            (2107, payload(PRODUCT, "src", "<set/>", "DATA-2", struct.pack(">I", 4), b"abcd")[4:], True, "2108",
             payload(PRODUCT, guid, standard(guid, "SC_CMD_SET_DATA_REPLY", 0), struct.pack(">i", 0))),
            (2109, command_doc("EN_CMD_GENERIC_COMMAND_REQUEST", "<P Name='x' Value='1'/>\n"), False, "2110",
             payload(PRODUCT, guid, generic(guid), b"\0\0\0\0")),
            (2111, command_doc("EN_CMD_START_RED_ALERT_REQUEST", "<P Name='WaitingTime' Value='7'/>\n"), False,
             "2112", payload(PRODUCT, guid, standard(guid, "SC_CMD_START_RED_ALERT_REPLY", 0), struct.pack(">i", 0))),
            (2113, command_doc("EN_CMD_STOP_RED_ALERT_REQUEST"), False, "2114",
             payload(PRODUCT, guid, standard(guid, "SC_CMD_STOP_RED_ALERT_REPLY", 0), struct.pack(">i", 0))),
        ]
        for type_, body, raw, rtype, want in cases:
            r = send(type_, body, raw)
            got = recorded(r)
            check(r.get("type") == rtype and got == want,
                  "%d: %s reply byte for byte%s" % (type_, rtype, "" if got == want else ": got %r want %r" % (got, want)))
    finally:
        if agent and agent.proc:
            agent.stop()
        fx.stop()
    finish()


if __name__ == "__main__":
    main()
