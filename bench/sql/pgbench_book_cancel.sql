-- A booking and its cancellation, with the service's statements: the booking's
-- conditional decrement and insert in one statement, then the cancellation's
-- two statements in a transaction. :uid is the booker (pgbench -D uid=N).
\set id random(1, 1000)
WITH seat AS (UPDATE "flights" SET "seats_available" = "flights"."seats_available" - 1, "updated_at" = now() WHERE "flights"."id" = :id AND "flights"."deleted_at" IS NULL AND "flights"."seats_available" > 0 RETURNING "flights"."id") INSERT INTO "bookings" ("created_at","updated_at","deleted_at","user_id","flight_id","status") SELECT now(), now(), NULL, :uid, :id, 'confirmed' FROM seat RETURNING "id" AS booking \gset
BEGIN;
UPDATE "bookings" SET "status" = 'cancelled', "updated_at" = now() WHERE "id" = :booking AND "user_id" = :uid AND "deleted_at" IS NULL AND "status" <> 'cancelled' RETURNING * \gset cancelled_
WITH seat AS (UPDATE "flights" SET "seats_available" = "seats_available" + 1, "updated_at" = now() WHERE "id" = :cancelled_flight_id) INSERT INTO "transactions" ("created_at","updated_at","booking_id","amount","status","payment_mode") SELECT now(), now(), "booking_id","amount",'refunded',"payment_mode" FROM "transactions" WHERE "booking_id" = :cancelled_id AND "status" = 'paid' AND "deleted_at" IS NULL ORDER BY "id";
COMMIT;
