"""Pattern commands from mgmt_peer to agentmain (on the recording adapter)
and back through one hxl: acknowledged commands a second, beside the plain
request/reply rate through the same daemon and agent (a type the agent
answers as unknown, without the command frame), and their ratio.
    agent_commands_bench.py BIN [COUNT]"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "agent", "main", "tests"))
os.environ.setdefault("KIVO_BIN", sys.argv[1] if len(sys.argv) > 1 else "")
from agentfixture import Agent, fixture, peer_lines, wait_for  # noqa: E402

COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
PATTERN = ("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_QUAV' SrcID='x' "
           "DstType='SLF_PRODUCT_BRISEL_LN' DstID='y' Version='2.0'>\n<MSG Type='MU_CMD_DEPLOY_AV_PATTERN_REQUEST'>\n"
           "<P Name='WaitingTime' Value='0'/>\n<P Name='PatternNumber' Value='1234'/>\n"
           "<P Name='PackageUrl' Value='http://u/p.zip'/>\n<P Name='ELF_TrackingID' Value='B'/>\n</MSG>\n</Document>\n")


def replies(fx, type_):
    n = 0
    tag = "reply\trequest=%d\t" % type_
    with open(fx.path("mgmt_peer.trace")) as f:
        for line in f:
            if line.startswith(tag):
                n += 1
    return n


def rate(fx, peer, type_, sec, path, count, window=64):
    """Commands a second with at most `window` of them outstanding (the peer
    starts a thread for each)."""
    line = ("send %d %d %s\n" % (type_, sec, path)).encode()
    base = replies(fx, type_)
    start = time.time()
    sent = done = 0
    while done < count:
        more = min(count - sent, window - (sent - done))
        if more > 0:
            peer.stdin.write(line * more)
            peer.stdin.flush()
            sent += more
        time.sleep(0.001)
        done = replies(fx, type_) - base
        if time.time() - start > 600:
            raise SystemExit("not all %d replies of type %d came" % (count, type_))
    return count / (time.time() - start)


def main():
    fx = fixture(limit=900)
    try:
        peer = fx.start_mgmt_peer()
        # Neither the adapter nor the agent keeps a trace: the bench measures
        # the agent and the relay.
        a = Agent(fx, cfg={"LOG_level": "2"})
        a.start(extra_env={"ENTPRODUCT_REC_TRACE": "/dev/null"})
        if not wait_for(lambda: peer_lines(fx, "log"), 60):
            raise SystemExit("the agent did not start")
        cmd = fx.path("pattern.xml")
        with open(cmd, "w") as f:
            f.write(PATTERN)
        plain = fx.path("plain.xml")
        with open(plain, "w") as f:
            f.write("<Document/>")
        rate(fx, peer, 1101, 5, cmd, 100)
        ours = rate(fx, peer, 1101, 5, cmd, COUNT)
        peer_rate = rate(fx, peer, 1002, 1, plain, COUNT)
        print("pattern commands acknowledged: %.0f/s" % ours)
        print("plain request/reply through the same daemon: %.0f/s" % peer_rate)
        print("ratio: %.2f" % (ours / peer_rate))
        a.stop()
    finally:
        fx.stop()


if __name__ == "__main__":
    main()
