#include "store/schema/event_log.hpp"

namespace store {

// booking_events: the history, kept for good. `booking` is the bookings row
// as the change committed it and `record` the transaction or passenger the
// event is about, both as to_jsonb wrote them, so that jsonb_populate_record
// gives back the very column values a read of the table would (see
// events::kEventColumns).
//
// webhook_deliveries: one per event and endpoint. A pending delivery is due
// from next_attempt_at; a sender claims it by moving next_attempt_at past
// its lease, so a claim whose sender died comes due again by itself.
// Acknowledged and failed ones keep finished_at for the purge.
//
// webhook_endpoints: the endpoints an event is delivered to, by the SHA-256
// of the URL (never the URL itself, which may carry a token): the instances
// register their WEBHOOK_URLS at start-up.
const std::array<SchemaRelation, 5> kEventLogRelations{{
    {"booking_events", R"(CREATE TABLE "booking_events" (
  "id" bigserial PRIMARY KEY,
  "booking_id" bigint NOT NULL,
  "version" bigint NOT NULL,
  "type" text NOT NULL,
  "actor" bigint,
  "created_at" timestamptz NOT NULL,
  "booking" jsonb NOT NULL,
  "hold" jsonb,
  "record" jsonb,
  CONSTRAINT "uni_booking_events_version" UNIQUE ("booking_id", "version")))"},
    {"webhook_endpoints", R"(CREATE TABLE "webhook_endpoints" (
  "endpoint" text PRIMARY KEY,
  "registered_at" timestamptz NOT NULL))"},
    {"webhook_deliveries", R"(CREATE TABLE "webhook_deliveries" (
  "id" bigserial PRIMARY KEY,
  "event_id" bigint NOT NULL,
  "endpoint" text NOT NULL,
  "state" text NOT NULL,
  "attempts" integer NOT NULL,
  "created_at" timestamptz NOT NULL,
  "next_attempt_at" timestamptz NOT NULL,
  "finished_at" timestamptz,
  "last_error" text))"},
    {"idx_webhook_deliveries_due",
     R"(CREATE INDEX "idx_webhook_deliveries_due" ON "webhook_deliveries"
  ("endpoint", "next_attempt_at") WHERE "state" = 'pending')"},
    {"idx_webhook_deliveries_finished",
     R"(CREATE INDEX "idx_webhook_deliveries_finished" ON "webhook_deliveries"
  ("finished_at") WHERE "state" <> 'pending')"},
}};

const std::array<std::string_view, 7> kEventLogFunctions{
    // Appends one event of booking `b`. Runs at the commit of the change
    // (the triggers below are deferred), so the booking read here is the one
    // the commit leaves, and its row lock orders the versions of one booking
    // as their commits.
    R"(CREATE OR REPLACE FUNCTION "booking_event_append"(b bigint, kind text, rec jsonb)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  snapshot jsonb;
  held jsonb;
  next_version bigint;
  appended bigint;
BEGIN
  SELECT to_jsonb(x) INTO snapshot FROM "bookings" x WHERE x."id" = b FOR UPDATE;
  IF snapshot IS NULL THEN
    RAISE EXCEPTION 'booking % has no row for its % event', b, kind;
  END IF;
  {hold}
  SELECT coalesce(max("version"), 0) + 1 INTO next_version
    FROM "booking_events" WHERE "booking_id" = b;
  INSERT INTO "booking_events" ("booking_id", "version", "type", "actor", "created_at", "booking", "hold", "record")
    VALUES (b, next_version, kind,
            nullif(current_setting('flight_booking.actor', true), '')::bigint,
            clock_timestamp(), snapshot, held, rec)
    RETURNING "id" INTO appended;
  INSERT INTO "webhook_deliveries" ("event_id", "endpoint", "state", "attempts", "created_at", "next_attempt_at")
    SELECT appended, "endpoint", 'pending', 0, clock_timestamp(), clock_timestamp()
    FROM "webhook_endpoints";
END $$)",
    // A booking's first event, at the commit that made it. Until that commit
    // no other transaction sees the row, so there is nothing to lock and no
    // event before this one: its version is 1. The read still gives the
    // booking as the commit leaves it.
    R"(CREATE OR REPLACE FUNCTION "booking_event_first"(b bigint, kind text)
RETURNS void LANGUAGE plpgsql AS $$
DECLARE
  snapshot jsonb;
  held jsonb;
  appended bigint;
BEGIN
  SELECT to_jsonb(x) INTO snapshot FROM "bookings" x WHERE x."id" = b;
  {hold}
  INSERT INTO "booking_events" ("booking_id", "version", "type", "actor", "created_at", "booking", "hold")
    VALUES (b, 1, kind, nullif(current_setting('flight_booking.actor', true), '')::bigint,
            clock_timestamp(), snapshot, held)
    RETURNING "id" INTO appended;
  INSERT INTO "webhook_deliveries" ("event_id", "endpoint", "state", "attempts", "created_at", "next_attempt_at")
    SELECT appended, "endpoint", 'pending', 0, clock_timestamp(), clock_timestamp()
    FROM "webhook_endpoints";
END $$)",
    // A booking made, or its status changed. A booking made held has its
    // event from its hold's row.
    R"(CREATE OR REPLACE FUNCTION "booking_event_of_booking"() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'INSERT' THEN
    IF NEW."status" <> 'held' THEN
      PERFORM "booking_event_first"(NEW."id", 'booking.created');
    END IF;
  ELSIF NEW."status" IS DISTINCT FROM OLD."status"
        AND NEW."status" IN ('held', 'confirmed', 'cancelled', 'expired') THEN
    IF NEW."status" = 'confirmed' THEN
      -- The payment that confirms a hold comes first, whichever statement
      -- came first: its event is written here, and its own trigger finds it.
      PERFORM "booking_event_append"(NEW."id", 'payment.recorded', to_jsonb(t))
        FROM (SELECT * FROM "transactions" t WHERE t."booking_id" = NEW."id"
              AND t."status" = 'paid' AND t."xmin"::text::bigint = txid_current() % 4294967296
              AND NOT "booking_event_logged"(t."booking_id", t."id") ORDER BY t."id") t;
    END IF;
    PERFORM "booking_event_append"(NEW."id", 'booking.' || NEW."status", NULL);
  END IF;
  RETURN NULL;
END $$)",
    R"(CREATE OR REPLACE FUNCTION "booking_event_of_transaction"() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF NEW."status" = 'paid' AND "booking_event_logged"(NEW."booking_id", NEW."id") THEN
    RETURN NULL;  -- written before the confirmation it led to
  END IF;
  PERFORM "booking_event_append"(NEW."booking_id",
    CASE WHEN NEW."status" = 'refunded' THEN 'payment.refunded' ELSE 'payment.recorded' END,
    to_jsonb(NEW));
  RETURN NULL;
END $$)",
    // Whether payment `t` of booking `b` has its event already.
    R"(CREATE OR REPLACE FUNCTION "booking_event_logged"(b bigint, t bigint) RETURNS boolean
LANGUAGE sql STABLE AS $$
  SELECT EXISTS (SELECT FROM "booking_events" e WHERE e."booking_id" = b
                 AND e."type" = 'payment.recorded' AND e."record"->>'id' = t::text)
$$)",
    R"(CREATE OR REPLACE FUNCTION "booking_event_of_hold"() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM "booking_event_append"(NEW."booking_id", 'booking.held', NULL);
  RETURN NULL;
END $$)",
    R"(CREATE OR REPLACE FUNCTION "booking_event_of_passenger"() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM "booking_event_append"(NEW."booking_id", 'passenger.added', to_jsonb(NEW));
  RETURN NULL;
END $$)",
};

const std::array<SchemaTrigger, 4> kEventLogTriggers{{
    {"bookings", "booking_events_of_bookings",
     R"(CREATE CONSTRAINT TRIGGER "booking_events_of_bookings" AFTER INSERT OR UPDATE ON "bookings"
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "booking_event_of_booking"())"},
    {"transactions", "booking_events_of_transactions",
     R"(CREATE CONSTRAINT TRIGGER "booking_events_of_transactions" AFTER INSERT ON "transactions"
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "booking_event_of_transaction"())"},
    {"booking_holds", "booking_events_of_holds",
     R"(CREATE CONSTRAINT TRIGGER "booking_events_of_holds" AFTER INSERT ON "booking_holds"
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "booking_event_of_hold"())"},
    {"passengers", "booking_events_of_passengers",
     R"(CREATE CONSTRAINT TRIGGER "booking_events_of_passengers" AFTER INSERT ON "passengers"
  DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "booking_event_of_passenger"())"},
}};

const std::string_view kHoldSnapshot =
    R"(SELECT to_jsonb(h) INTO held FROM "booking_holds" h WHERE h."booking_id" = b;)";

}  // namespace store
