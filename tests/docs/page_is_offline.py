#!/usr/bin/env python3
"""Checks that the reference page made for GET /docs loads nothing from elsewhere.

page_is_offline.py PAGE

- Everything but the inlined bundle (the template, the description and the script that
  starts Redoc) names no http or https URL at all.
- It has no element that loads a resource (script, link, img, iframe, ...) by a src or href,
  and no CSS @import or url().
- Its Content-Security-Policy allows nothing from elsewhere: default-src 'none', and no
  directive names a scheme or host.
- The one load Redoc's bundle makes from elsewhere (its logo) was replaced.
Exits 1 and lists what it found.
"""
import re
import sys

SCRIPT = re.compile(r"(<script>)(.*?)(</script>)", re.DOTALL)
URL = re.compile(r"https?://[^\s\"'<>)]*")


def main(argv):
    try:
        with open(argv[1], encoding="utf-8") as file:
            page = file.read()
    except FileNotFoundError:
        print(f"{argv[1]} was not made: the build had no Redoc bundle (npm ci tools/redoc)")
        return 1
    problems = []
    scripts = SCRIPT.findall(page)
    if len(scripts) != 2:
        problems.append(f"expected the bundle and its start as two inline scripts, found {len(scripts)}")
    markup = SCRIPT.sub(r"\1\3", page, count=1)  # the bundle's body left out
    problems += [f"the markup names {url}" for url in URL.findall(markup)]
    tags = SCRIPT.sub(r"\1\3", page)
    problems += [f"the markup loads {tag}" for tag in
                 re.findall(r"<(?:script|link|img|iframe|object|embed|source)\b[^>]*\b(?:src|href)=[^>]*>",
                            tags, re.IGNORECASE)]
    problems += [f"the markup's CSS loads {rule}" for rule in
                 re.findall(r"@import[^;]*|url\([^)]*\)", tags, re.IGNORECASE)]
    policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)"', markup)
    if policy is None:
        problems.append("no Content-Security-Policy")
    else:
        directives = [d.strip() for d in policy.group(1).split(";") if d.strip()]
        if "default-src 'none'" not in directives:
            problems.append("the policy does not start from default-src 'none'")
        for directive in directives:
            for source in directive.split()[1:]:
                if source.startswith("'") or source in ("data:", "blob:"):
                    continue
                problems.append(f"the policy allows {source} in {directive.split()[0]}")
    if "cdn.redoc.ly" in page:
        problems.append("the page still names Redocly's CDN")
    for problem in problems:
        print(problem)
    print(f"{len(page)} bytes checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
