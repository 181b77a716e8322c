#!/usr/bin/env python3
"""Checks that the dashboard and the alerting rules speak of series the service has.

series_used.py EXPOSITION_SOURCE DASHBOARD RULES OUT_RULES

Every metric a dashboard query or an alert selects must be one src/metrics/exposition.cpp
writes (a histogram's _bucket, _sum and _count among them) or Prometheus's own `up`.
The dashboard's queries, with Grafana's variables filled in, are written to OUT_RULES as
recording rules, so that `promtool check rules` parses them as it parses the alerts.
Exits 1 and lists every unknown name.
"""
import json
import re
import sys

SELECTOR = re.compile(r"\b([a-zA-Z_:][a-zA-Z0-9_:]*)\{")
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$instance": ".*"}


def exposed(source):
    names = {"up"}
    for kind_call in re.finditer(r'(?:Header|WriteGauge)\(out, "([a-z_]+)"(?:, "(\w+)")?', source):
        name, kind = kind_call.groups()
        names.add(name)
        if kind == "histogram":
            names.update(name + suffix for suffix in ("_bucket", "_sum", "_count"))
    return names


def dashboard_queries(dashboard):
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            query = target["expr"]
            for variable, value in GRAFANA_VARIABLES.items():
                query = query.replace(variable, value)
            yield panel["title"], query


def rule_queries(rules_text):
    # Block scalars of `expr: |` and one-line `expr:` values alike.
    lines = rules_text.splitlines()
    for i, line in enumerate(lines):
        match = re.match(r"\s*(?:- )?expr:\s*(.*)$", line)
        if not match:
            continue
        if match.group(1).strip() != "|":
            yield match.group(1)
            continue
        indent = None
        block = []
        for following in lines[i + 1:]:
            width = len(following) - len(following.lstrip())
            if indent is None:
                indent = width
            if following.strip() and width < indent:
                break
            block.append(following)
        yield "\n".join(block)


def main(argv):
    with open(argv[1], encoding="utf-8") as file:
        names = exposed(file.read())
    with open(argv[2], encoding="utf-8") as file:
        dashboard = json.load(file)
    with open(argv[3], encoding="utf-8") as file:
        rules = file.read()
    problems = []
    queries = list(dashboard_queries(dashboard))
    for title, query in queries:
        problems += [f"dashboard panel {title!r}: no series {name}"
                     for name in SELECTOR.findall(query) if name not in names]
    for query in rule_queries(rules):
        problems += [f"alert rule: no series {name} in {query.strip()!r}"
                     for name in SELECTOR.findall(query) if name not in names]
    with open(argv[4], "w", encoding="utf-8") as out:
        out.write("groups:\n  - name: dashboard\n    rules:\n")
        for i, (_, query) in enumerate(queries):
            out.write(f"      - record: dashboard:query_{i}\n        expr: {json.dumps(query)}\n")
    for problem in problems:
        print(problem)
    print(f"{len(queries)} dashboard queries, {len(names)} series known, {len(problems)} problems")
    return 1 if problems or not queries else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
