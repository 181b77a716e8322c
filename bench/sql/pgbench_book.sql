\set id random(1, 1000)
BEGIN;
UPDATE "flights" SET "seats_available" = "flights"."seats_available" - 1, "updated_at" = now() WHERE "flights"."id" = :id AND "flights"."deleted_at" IS NULL AND "flights"."seats_available" > 0;
INSERT INTO "bookings" ("created_at","updated_at","deleted_at","user_id","flight_id","status") VALUES (now(), now(), NULL, 1, :id, 'confirmed');
COMMIT;
