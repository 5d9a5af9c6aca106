"""Pattern commands from mgmt_peer to agentmain (on the recording adapter)
and back through one hxl: acknowledged commands a second, beside the plain
request/reply rate through the same daemon and agent (a type the agent
answers as unknown, without the command frame), and their ratio. Each rate
is the best of ROUNDS runs, each run printed with the one-minute load of the
machine beside it.
    agent_commands_bench.py BIN [COUNT] [ROUNDS]"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "agent", "main", "tests"))
os.environ.setdefault("KIVO_BIN", sys.argv[1] if len(sys.argv) > 1 else "")
from agentfixture import Agent, fixture, peer_lines, wait_for  # noqa: E402

COUNT = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
PATTERN = ("<?xml version='1.0' encoding='UTF-8'?>\n<Document SrcType='SLF_PRODUCT_QUAV' SrcID='x' "
           "DstType='SLF_PRODUCT_BRISEL_LN' DstID='y' Version='2.0'>\n<MSG Type='MU_CMD_DEPLOY_AV_PATTERN_REQUEST'>\n"
           "<P Name='WaitingTime' Value='0'/>\n<P Name='PatternNumber' Value='1234'/>\n"
           "<P Name='PackageUrl' Value='http://u/p.zip'/>\n<P Name='ELF_TrackingID' Value='B'/>\n</MSG>\n</Document>\n")


class Replies:
    """Counts mgmt_peer's reply lines of each type, reading only what the
    trace gained since the last look."""

    def __init__(self, fx):
        self.f = open(fx.path("mgmt_peer.trace"))
        self.part = ""
        self.seen = {}

    def count(self, type_):
        more = self.f.read()
        if more:
            lines = (self.part + more).split("\n")
            self.part = lines.pop()
            for line in lines:
                if line.startswith("reply\trequest="):
                    t = line.split("\t", 2)[1][8:]
                    self.seen[t] = self.seen.get(t, 0) + 1
        return self.seen.get(str(type_), 0)


def rate(replies, peer, type_, sec, path, count, window=64):
    """Commands a second with at most `window` of them outstanding (the
    peer's senders)."""
    line = ("send %d %d %s\n" % (type_, sec, path)).encode()
    base = replies.count(type_)
    start = time.time()
    sent = done = 0
    while done < count:
        more = min(count - sent, window - (sent - done))
        if more > 0:
            peer.stdin.write(line * more)
            peer.stdin.flush()
            sent += more
        time.sleep(0.0005)
        done = replies.count(type_) - base
        if time.time() - start > 600:
            raise SystemExit("not all %d replies of type %d came" % (count, type_))
    return count / (time.time() - start)


def best(replies, peer, kinds):
    """The best rate of each kind over ROUNDS rounds; the kinds take turns
    within a round, so a change of the machine's load meets both."""
    runs = {k[0]: [] for k in kinds}
    for i in range(ROUNDS):
        for name, type_, sec, path in kinds:
            r = rate(replies, peer, type_, sec, path, COUNT)
            print("  round %d, %s: %.0f/s (load %.1f on %d cores)" % (i + 1, name, r, os.getloadavg()[0],
                                                                      os.cpu_count()), flush=True)
            runs[name].append(r)
    return [max(runs[k[0]]) for k in kinds]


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
        replies = Replies(fx)
        rate(replies, peer, 1101, 5, cmd, 100)
        ours, peer_rate = best(replies, peer, [("pattern commands", 1101, 5, cmd),
                                               ("plain request/reply", 1002, 1, plain)])
        print("pattern commands acknowledged (best of %d): %.0f/s" % (ROUNDS, ours))
        print("plain request/reply through the same daemon (best of %d): %.0f/s" % (ROUNDS, peer_rate))
        print("ratio: %.2f" % (ours / peer_rate))
        a.stop()
    finally:
        fx.stop()


if __name__ == "__main__":
    main()
