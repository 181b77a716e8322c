#!/usr/bin/env python3
"""Checks real answers of the service against its OpenAPI description.

validate_responses.py DOCUMENT            checks the document on its own
validate_responses.py DOCUMENT SAMPLES    also checks every recorded answer

SAMPLES holds one JSON object per line: method, route (the registered pattern,
e.g. /flights/:id), status, content_type and body (the raw text). Exits 1 and
lists every mismatch when anything disagrees.
"""
import json
import re
import sys

import jsonschema

SERVER_OWNED = ("ID", "CreatedAt", "UpdatedAt", "DeletedAt")
RECORDS = ("Flight", "Booking", "Passenger", "Transaction")
METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


def openapi_path(route):
    return re.sub(r":([A-Za-z_]+)", r"{\1}", route)


def schema_with_components(document, schema):
    # References such as #/components/schemas/Flight resolve against the root,
    # so the components ride along; validators ignore the unknown keyword.
    return {"components": document["components"], "allOf": [schema]}


def resolved(document, answer):
    # A response shared by many operations, such as #/components/responses/HeadTooLarge.
    reference = answer.get("$ref")
    if reference is None:
        return answer
    prefix = "#/components/responses/"
    if not reference.startswith(prefix):
        raise ValueError(f"unsupported response reference {reference!r}")
    return document["components"]["responses"][reference[len(prefix):]]


def check_document(document):
    problems = []
    if not str(document.get("openapi", "")).startswith("3.1"):
        problems.append("not an OpenAPI 3.1 document")
    for name, schema in document["components"]["schemas"].items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as error:
            problems.append(f"schema {name}: {error.message}")
    for name in RECORDS:
        properties = document["components"]["schemas"][name]["properties"]
        for field in SERVER_OWNED:
            if not properties.get(field, {}).get("readOnly"):
                problems.append(f"{name}.{field} is not marked readOnly")
    for path, item in document["paths"].items():
        for method in METHODS:
            if method not in item:
                continue
            for status, answer in item[method]["responses"].items():
                for media, content in resolved(document, answer).get("content", {}).items():
                    try:
                        jsonschema.Draft202012Validator.check_schema(
                            schema_with_components(document, content["schema"]))
                    except jsonschema.SchemaError as error:
                        problems.append(f"{method.upper()} {path} {status} {media}: {error.message}")
    return problems


def media_type(content_type):
    return content_type.split(";")[0].strip().lower()


def check_sample(document, sample):
    where = f"{sample['method']} {sample['route']} {sample['status']}"
    item = document["paths"].get(openapi_path(sample["route"]))
    if item is None:
        return [f"{where}: path not described"]
    operation = item.get(sample["method"].lower())
    if operation is None:
        return [f"{where}: method not described"]
    answer = operation["responses"].get(str(sample["status"]))
    if answer is None:
        return [f"{where}: status not described"]
    contents = resolved(document, answer).get("content", {})
    matching = [c for media, c in contents.items()
                if media_type(media) == media_type(sample["content_type"])]
    if not matching:
        return [f"{where}: content type {sample['content_type']!r} not described"]
    schema = matching[0]["schema"]
    if media_type(sample["content_type"]) != "application/json":
        return []
    try:
        body = json.loads(sample["body"])
    except json.JSONDecodeError as error:
        return [f"{where}: body is not JSON ({error}): {sample['body']!r}"]
    validator = jsonschema.Draft202012Validator(schema_with_components(document, schema))
    return [f"{where}: {error.message} at {list(error.absolute_path)} in {sample['body']}"
            for error in validator.iter_errors(body)]


def unexercised(document, samples_path):
    """Every described operation must have been seen answering at least once."""
    seen = set()
    with open(samples_path, encoding="utf-8") as file:
        for line in file:
            if line.strip():
                sample = json.loads(line)
                seen.add((openapi_path(sample["route"]), sample["method"].lower()))
    return [f"{method.upper()} {path}: no answer recorded"
            for path, item in document["paths"].items()
            for method in METHODS if method in item and (path, method) not in seen]


def main(argv):
    with open(argv[1], encoding="utf-8") as file:
        document = json.load(file)
    problems = check_document(document)
    checked = 0
    if len(argv) > 2:
        with open(argv[2], encoding="utf-8") as file:
            for line in file:
                if line.strip():
                    problems += check_sample(document, json.loads(line))
                    checked += 1
        if checked == 0:
            problems.append("no answers were recorded")
        problems += unexercised(document, argv[2])
    for problem in problems:
        print(problem)
    print(f"{checked} answers checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
