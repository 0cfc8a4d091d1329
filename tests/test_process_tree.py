"""The process tree: parents by pid and start time, pid reuse, missing
parents, and loops in hostile tables."""

from vantrel_reader.process_tree import build_tree, walk


def proc(index, pid, parent_pid, start, end="0"):
    t = lambda m: "2024-01-17T10:%02d:00.0000000" % m if m is not None else "0"
    return {"process_index": index, "pid": pid, "parent_pid": parent_pid,
            "start_time": t(start), "end_time": t(end) if end != "0" else "0"}


def shape(roots):
    return [(depth, node["process"]["process_index"], node["parent_missing"])
            for depth, node in walk(roots)]


def test_pid_reuse_picks_the_process_alive_at_the_start():
    table = [
        proc(0, 4, 0, 0),
        proc(1, 100, 4, 1, end=5),      # first holder of pid 100
        proc(2, 200, 100, 3),           # started by 1
        proc(3, 100, 4, 10),            # pid 100 again
        proc(4, 300, 100, 12),          # started by 3, not by 1 (ended)
        proc(5, 400, 100, 0),           # before either pid-100 process: parent missing
        proc(6, 500, 999, 2),           # parent pid absent from the table
    ]
    assert shape(build_tree(table)) == [
        (0, 0, False), (1, 1, False), (2, 2, False), (1, 3, False), (2, 4, False),
        (0, 5, True), (0, 6, True)]


def test_loops_and_deep_chains_end():
    # Two processes naming each other, with equal start times.
    loop = [proc(0, 10, 11, 1), proc(1, 11, 10, 1)]
    assert [(d, i) for d, i, _ in shape(build_tree(loop))] in ([(0, 0), (1, 1)], [(0, 1), (1, 0)])
    # A chain far deeper than Python's recursion limit.
    chain = [proc(i, 1000 + i, 999 + i, None) for i in range(20000)]
    depths = [d for d, _, _ in shape(build_tree(chain))]
    assert depths == list(range(20000))
