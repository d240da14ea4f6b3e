#!/usr/bin/env python3
"""Folds `perf script` output into flame-graph stacks: one line per stack,
"root;...;leaf count", the format flame graph tools read.

    perf record -F 2000 --call-graph dwarf,8192 -o perf.data -- <command>
    perf script -i perf.data --tid <tid> | scripts/perf-fold.py [--from REGEX] [--top N]

--from REGEX  starts each stack at its first frame that matches (stacks
              without one are counted as "(elsewhere)"), so that the event
              loop above the interesting part does not repeat on every line
--top N       only the N heaviest stacks, each with its share of all samples
"""
import argparse
import collections
import re
import sys


def stacks(lines):
    frames = []
    for line in lines:
        line = line.rstrip('\n')
        if not line.strip():
            if frames:
                yield frames[::-1]
            frames = []
            continue
        if not line.startswith((' ', '\t')):
            frames = []
            continue
        match = re.match(r'\s*[0-9a-f]+\s+(.*?)\s+\((.*)\)$', line)
        if match:
            symbol = re.sub(r'\+0x[0-9a-f]+$', '', match.group(1))
            if symbol == '[unknown]':
                symbol = '[' + match.group(2).split('/')[-1] + ']'
            frames.append(symbol.replace(';', ','))
    if frames:
        yield frames[::-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--from', dest='start')
    parser.add_argument('--top', type=int)
    args = parser.parse_args()
    start = re.compile(args.start) if args.start else None
    counts = collections.Counter()
    for frames in stacks(sys.stdin):
        if start:
            first = next((i for i, frame in enumerate(frames) if start.search(frame)), None)
            frames = frames[first:] if first is not None else ['(elsewhere)']
        counts[';'.join(frames)] += 1
    total = sum(counts.values()) or 1
    for stack, count in counts.most_common(args.top):
        if args.top:
            print(f'{100 * count / total:5.1f}%  {stack} {count}')
        else:
            print(stack, count)


if __name__ == '__main__':
    main()
