#!/usr/bin/env python3
"""Renders chat templates with Jinja2 set up the way model tooling renders them: a sandboxed,
immutable environment with trim_blocks, lstrip_blocks and loop controls, a tojson filter
that keeps key order and non-ASCII text, and raise_exception.

    jinja_reference.py REQUEST.json -> {"results": [[{"text": ...} | {"error": ...}, ...], ...]}
    REQUEST: {"templates": [TEXT, ...], "contexts": [{...}, ...]}
    (one list of results per template, one result per context)
"""
import json
import sys

import jinja2
import jinja2.ext
from jinja2.sandbox import ImmutableSandboxedEnvironment


class TemplateFailure(Exception):
    pass


def raise_exception(message):
    raise TemplateFailure(message)


def tojson(x, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
    return json.dumps(x, ensure_ascii=ensure_ascii, indent=indent, separators=separators, sort_keys=sort_keys)


def render_all(env, source, contexts):
    try:
        template = env.from_string(source)
    except Exception as e:  # a syntax error fails every render
        return [{"error": str(e)} for _ in contexts]
    out = []
    for context in contexts:
        try:
            out.append({"text": template.render(**context)})
        except Exception as e:
            out.append({"error": str(e)})
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])
    env.filters["tojson"] = tojson
    env.globals["raise_exception"] = raise_exception
    results = []
    for source in request["templates"]:
        results.append(render_all(env, source, request["contexts"]))
    sys.stdout.write(json.dumps({"results": results}))


main()
