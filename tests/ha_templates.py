#!/usr/bin/python3
# SPDX-FileCopyrightText: 2026 karvex12 developers
# SPDX-License-Identifier: MIT
# Renders value templates as Home Assistant's MQTT integration does, with Jinja and the few of
# its own filters karvexd's discovery uses: reads [{"template": ..., "payload": ...}] on standard
# input, writes the rendered texts as a JSON array, or an error's text for one that fails.
import json
import sys

import jinja2

_NO_DEFAULT = object()


def forgiving_int(value, default=_NO_DEFAULT, base=10):
    # Home Assistant's int: a text in the base given, a number as it is.
    try:
        return int(value, base) if isinstance(value, str) else int(value)
    except (TypeError, ValueError):
        if default is _NO_DEFAULT:
            raise ValueError(f"int got invalid input '{value}'")
        return default


def bitwise_and(first, second):
    return first & second


def render(environment, template, payload):
    variables = {"value": payload}
    try:
        variables["value_json"] = json.loads(payload)
    except ValueError:
        pass
    try:
        return environment.from_string(template).render(variables).strip()
    except Exception as error:  # the test shows what went wrong with which template
        return f"error: {error}"


def main():
    environment = jinja2.Environment(undefined=jinja2.StrictUndefined)
    environment.filters["int"] = forgiving_int
    environment.filters["bitwise_and"] = bitwise_and
    cases = json.load(sys.stdin)
    json.dump([render(environment, c["template"], c["payload"]) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
