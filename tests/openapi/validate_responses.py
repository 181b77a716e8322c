#!/usr/bin/env python3
"""Checks real answers of the service against its OpenAPI description.

validate_responses.py DOCUMENT            checks the document on its own
validate_responses.py DOCUMENT SAMPLES    also checks every recorded answer

SAMPLES holds one JSON object per line: method, route (the registered pattern,
e.g. /flights/:id), status, content_type and body (the raw text), and, when
recorded, target (as sent), request (the body sent) and headers (the answer's,
names in lower case). Beyond the body's schema, it checks that the answer
carries every header described as required and that each described header it
carries fits its schema; that a request answered 200 sent a body its request
schema accepts; and that the query parameters of a request fit their schemas
exactly when the service took them (a 400 "Invalid <name>" is the service
refusing <name>, which its schema must refuse too). Exits 1 and lists every
mismatch when anything disagrees.
"""
import json
import re
import sys
import urllib.parse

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


def resolved(document, item):
    # A response, header or parameter shared by many operations, such as
    # #/components/responses/HeadTooLarge.
    reference = item.get("$ref")
    if reference is None:
        return item
    _, _, section, name = reference.split("/")
    return document["components"][section][name]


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


def check_headers(document, where, answer, headers):
    problems = []
    for name, header in answer.get("headers", {}).items():
        header = resolved(document, header)
        value = headers.get(name.lower())
        if value is None:
            if header.get("required"):
                problems.append(f"{where}: required header {name} is missing")
            continue
        validator = jsonschema.Draft202012Validator(
            schema_with_components(document, header["schema"]))
        typed = int(value) if header["schema"].get("type") == "integer" and value.isdigit() else value
        problems += [f"{where}: header {name}: {error.message}"
                     for error in validator.iter_errors(typed)]
    return problems


def query_value(schema, text):
    # What a client generated from the description would have sent as this text.
    if schema.get("type") == "integer" and text.isdigit():
        return int(text)
    return text


def check_query(document, where, operation, sample):
    target = sample.get("target", "")
    if "?" not in target:
        return []
    status = sample["status"]
    refused = None
    if status == 400:
        try:
            refused = json.loads(sample["body"]).get("error", "").removeprefix("Invalid ")
        except (json.JSONDecodeError, AttributeError):
            return []
    elif status != 200:
        return []
    described = {}
    for parameter in operation.get("parameters", []):
        parameter = resolved(document, parameter)
        if parameter["in"] == "query":
            described[parameter["name"]] = parameter["schema"]
    problems = []
    for name, text in urllib.parse.parse_qsl(target.split("?", 1)[1], keep_blank_values=True):
        schema = described.get(name)
        if schema is None:
            continue
        validator = jsonschema.Draft202012Validator(schema)
        fits = validator.is_valid(query_value(schema, text))
        if name == refused and fits:
            problems.append(f"{where}: the service refused {name}={text!r}, its schema takes it")
        if name != refused and not fits:
            problems.append(f"{where}: the service took {name}={text!r}, its schema refuses it")
    return problems


def check_request_body(document, where, operation, sample):
    if sample["status"] != 200 or "request" not in sample or "requestBody" not in operation:
        return []
    schema = operation["requestBody"]["content"]["application/json"]["schema"]
    try:
        sent = json.loads(sample["request"])
    except json.JSONDecodeError:
        return [f"{where}: answered 200 to a body that is not JSON: {sample['request']!r}"]
    validator = jsonschema.Draft202012Validator(schema_with_components(document, schema))
    return [f"{where}: the body sent, {sample['request']}, does not fit the request schema: "
            f"{error.message}" for error in validator.iter_errors(sent)]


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
    answer = resolved(document, answer)
    problems = check_query(document, where, operation, sample)
    problems += check_request_body(document, where, operation, sample)
    if "headers" in sample:
        problems += check_headers(document, where, answer, sample["headers"])
    contents = answer.get("content", {})
    matching = [c for media, c in contents.items()
                if media_type(media) == media_type(sample["content_type"])]
    if not matching:
        return problems + [f"{where}: content type {sample['content_type']!r} not described"]
    schema = matching[0]["schema"]
    if media_type(sample["content_type"]) != "application/json":
        return problems
    try:
        body = json.loads(sample["body"])
    except json.JSONDecodeError as error:
        return problems + [f"{where}: body is not JSON ({error}): {sample['body']!r}"]
    validator = jsonschema.Draft202012Validator(schema_with_components(document, schema))
    return problems + [f"{where}: {error.message} at {list(error.absolute_path)} in {sample['body']}"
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
