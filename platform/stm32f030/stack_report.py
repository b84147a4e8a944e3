#!/usr/bin/env python3
"""Static worst-case stack of the firmware image.

Frame sizes come from the compiler's -fstack-usage files for our own code and from the
prologues (push, sub sp) in the disassembly for the C library and libgcc. The call graph is
read from the image's bl/b instructions. An indirect call counts as a call to the deepest
function whose address is stored anywhere in the image outside the vector table.

A handler pre-empts only those of a less urgent priority (PRIORITIES, the firmware's own
levels; tests/emu checks them against the NVIC of the running image). The worst case is, over
every chain of handlers each more urgent than the one it pre-empts, main's deepest path at
which the first can be taken, plus an exception frame and the deepest path of each handler in
the chain. Functions named with --masked run with the data-ready interrupt masked (their own
frame still counts: the interrupt may come just before masking).
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

EXCEPTION_FRAME = 8 * 4 + 4  # eight stacked words, plus the alignment word the core may add
DATA_READY = "EXTI0_1_IRQHandler"
HANDLERS = ["NMI_Handler", "HardFault_Handler", "SVC_Handler", "PendSV_Handler",
            "SysTick_Handler", "EXTI0_1_IRQHandler", "USART1_IRQHandler", "Default_Handler"]

# Priority levels the firmware sets, 0 the most urgent: SysTick pre-empts data ready and
# USART1, which share a level. Handlers not named stay at 0 (SVC and PendSV are set to 0, the
# lines of Default_Handler are never enabled). NMI and HardFault are left out of the nesting:
# no NMI source is enabled (the clock security system is off), and a HardFault ends in its
# handler's endless loop.
PRIORITIES = {"SysTick_Handler": 0, "EXTI0_1_IRQHandler": 1, "USART1_IRQHandler": 1}
NOT_NESTED = {"NMI_Handler", "HardFault_Handler"}

FUNC_RE = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
INSN_RE = re.compile(r"^\s*([0-9a-f]+):\s+(?:[0-9a-f]{4}\s?){1,2}\s+(\S+)\s*(.*)$")
CALL_RE = re.compile(r"^([0-9a-f]+) <([^>+]+)>")


def disassemble(objdump, elf):
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", elf], check=True,
                         capture_output=True, text=True).stdout
    funcs = {}  # name -> dict(frame, calls, indirect)
    current = None
    for line in out.splitlines():
        m = FUNC_RE.match(line)
        if m:
            current = {"addr": int(m.group(1), 16), "frame": 0, "calls": set(), "indirect": False,
                       "pushed": False}
            funcs[m.group(2)] = current
            continue
        if current is None:
            continue
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if not m:
            continue
        op, args = m.group(2), m.group(3)
        if op == "push":
            current["frame"] += 4 * len(args.strip("{} ").split(","))
        elif op == "sub" and args.startswith("sp, #"):
            current["frame"] += int(args.split("#")[1].split()[0])
        elif op == "add" and re.match(r"sp, r\d+", args):
            current["frame"] += 1024  # a computed frame: flag it loudly
            current["computed"] = True
        elif op in ("bl", "b", "b.n", "b.w") or op.startswith("b") and "<" in args:
            t = CALL_RE.match(args)
            if t and (op == "bl" or not t.group(2).startswith(".")):
                current["calls"].add(t.group(2))
        if op in ("blx",) and args.startswith("r"):
            current["indirect"] = True
    return funcs


def su_frames(su_dir):
    frames = {}
    for path in glob.glob(os.path.join(su_dir, "**", "*.su"), recursive=True):
        with open(path) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) < 3:
                    continue
                signature, size, kind = parts[0], int(parts[1]), parts[2]
                # "file:line:col:ret name(args)" -> bare name
                decl = signature.split(":", 3)[-1]
                name = re.sub(r"\(.*$", "", decl).split()[-1].split("::")[-1].lstrip("*&")
                frames[name] = max(frames.get(name, 0), size)
                if kind != "static":
                    frames.setdefault("__dynamic__", []).append(name)
    return frames


def address_taken(elf, objdump, funcs):
    """Functions whose Thumb address appears as a data word outside the vector table."""
    out = subprocess.run([objdump, "-s", "-j", ".text", "-j", ".rodata", "-j", ".data",
                          "-j", ".init_array", elf], capture_output=True, text=True).stdout
    words = set()
    for line in out.splitlines():
        m = re.match(r"^ ([0-9a-f]{8}) ((?:[0-9a-f]{8} ?){1,4})", line)
        if not m:
            continue
        for w in m.group(2).split():
            b = bytes.fromhex(w)
            words.add(int.from_bytes(b, "little"))
    return {name for name, f in funcs.items() if (f["addr"] | 1) in words}


def bare_name(symbol):
    """Function name without C++ mangling, namespaces or arguments."""
    m = re.match(r"_Z(?:L|N12_GLOBAL__N_1)?(\d+)(\w+)", symbol)
    if m:
        return m.group(2)[:int(m.group(1))]
    return symbol.split("(")[0]


def demangler(objdump):
    """A function from symbols to the names a person reads (C++ names demangled), through
    c++filt beside objdump, or the host's; the symbols as they are if there is none."""
    beside = objdump.replace("objdump", "c++filt")
    tool = beside if beside != objdump and shutil.which(beside) else shutil.which("c++filt")

    def demangle(symbols):
        symbols = list(symbols)
        if not tool or not symbols:
            return {s: s for s in symbols}
        out = subprocess.run([tool], input="\n".join(symbols) + "\n", capture_output=True,
                             text=True).stdout.splitlines()
        return dict(zip(symbols, out)) if len(out) == len(symbols) else {s: s for s in symbols}

    return demangle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--su-dir", required=True)
    ap.add_argument("--stack-size", type=int, default=1024)
    ap.add_argument("--masked", action="append", default=[],
                    help="function whose callees run with the data-ready interrupt masked")
    args = ap.parse_args()

    funcs = disassemble(args.objdump, args.elf)
    su = su_frames(args.su_dir)
    dynamic = su.pop("__dynamic__", [])
    for name, f in funcs.items():
        bare = bare_name(name)
        if bare in su:
            f["su"] = su[bare]
            f["frame"] = max(f["frame"], su[bare]) if f.get("computed") else su[bare]

    targets = address_taken(args.elf, args.objdump, funcs)
    vector_names = set(HANDLERS) | {"Reset_Handler"}
    indirect_targets = sorted(t for t in targets if t not in vector_names)

    masked = set(args.masked)
    memos = {}
    stack = []

    def depth(name, cut=frozenset()):
        memo = memos.setdefault(cut, {})
        if name in memo:
            return memo[name]
        if name in stack:
            print(f"warning: recursion through {' -> '.join(stack + [name])}", file=sys.stderr)
            return 0, [name + " (recursion)"]
        f = funcs.get(name)
        if f is None:
            return 0, [name + " (unknown)"]
        stack.append(name)
        best, path = 0, []
        callees = set(f["calls"]) - {name}
        if f["indirect"]:
            callees |= set(indirect_targets)
        if bare_name(name) in cut:
            callees = set()
        for c in callees:
            d, p = depth(c, cut)
            if d > best:
                best, path = d, p
        stack.pop()
        memo[name] = (f["frame"] + best, [f"{name} [{f['frame']}]"] + path)
        return memo[name]

    # With link-time optimisation main may be inlined into the reset handler.
    root = "main" if "main" in funcs else "Reset_Handler"
    main_any, main_any_path = depth(root)
    main_dr, main_dr_path = depth(root, frozenset(masked))
    def level(h):
        return PRIORITIES.get(h, 0)

    def nested(h):
        """Deepest stack from h's entry, with the deepest chain of handlers that can pre-empt
        it on top: (bytes, [handlers of the chain after h])."""
        best, chain = 0, []
        # The handlers the firmware sets first: of chains equally deep, the one that happens.
        for g in sorted(HANDLERS, key=lambda x: x not in PRIORITIES):
            if g not in NOT_NESTED and level(g) < level(h):
                d, c = nested(g)
                if EXCEPTION_FRAME + d > best:
                    best, chain = EXCEPTION_FRAME + d, [g] + c
        return depth(h)[0] + best, chain

    print("Deepest stack per entry point (frame sizes in brackets, priority levels in braces):")
    total, worst = 0, None
    for h in HANDLERS:
        d, p = depth(h)
        n, chain = nested(h) if h not in NOT_NESTED else (d, [])
        m, mp = (main_dr, main_dr_path) if h == DATA_READY else (main_any, main_any_path)
        above = "".join(f" + frame + {g}" for g in chain)
        shown = "{-}" if h in NOT_NESTED else f"{{{level(h)}}}"
        print(f"  {h:20s} {shown} {d:5d} bytes{above}, on top of main at {m}")
        if m + EXCEPTION_FRAME + n > total:
            total, worst = m + EXCEPTION_FRAME + n, (h, d, p, m, mp, chain)
    print(f"  {'main':20s}     {main_any:5d} bytes ({main_dr} where data ready can be taken)")
    h, d, p, m, mp, chain = worst
    # A path's entry is "SYMBOL [FRAME]" or "SYMBOL (why)": the symbol shown demangled.
    shown_paths = [mp, p] + [depth(g)[1] for g in chain]
    names = demangler(args.objdump)({e.split(" ", 1)[0] for path in shown_paths for e in path} |
                                    set(indirect_targets))

    def readable(path):
        return [names[symbol] + " " + rest for symbol, rest in (e.split(" ", 1) for e in path)]

    print()
    print(f"main's deepest path under {h}:\n    " + "\n    ".join(readable(mp)))
    print(f"{h}'s deepest path:\n    " + "\n    ".join(readable(p)))
    terms = f"main {m} + exception frame {EXCEPTION_FRAME} + {h} {d}"
    for g in chain:
        print(f"{g}, pre-empting it, deepest path:\n    " + "\n    ".join(readable(depth(g)[1])))
        terms += f" + exception frame {EXCEPTION_FRAME} + {g} {depth(g)[0]}"
    print()
    print(f"Worst case: {terms} = {total} of {args.stack_size} bytes, "
          f"margin {args.stack_size - total} bytes")
    bound = main_any + EXCEPTION_FRAME + max(nested(x)[0] for x in HANDLERS if x not in NOT_NESTED)
    print(f"Bound ignoring the masking: {bound} bytes, margin {args.stack_size - bound} bytes")
    if indirect_targets:
        print("Indirect calls counted as calls to: " +
              ", ".join(names[t] for t in indirect_targets))
    if dynamic:
        print("warning: dynamic frames in " + ", ".join(dynamic), file=sys.stderr)
    return 0 if total <= args.stack_size else 1


if __name__ == "__main__":
    sys.exit(main())
