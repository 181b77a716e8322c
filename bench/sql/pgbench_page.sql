\set after random(0, :max_after)
SELECT * FROM "flights" WHERE "flights"."id" > :after AND "flights"."deleted_at" IS NULL ORDER BY "flights"."id" LIMIT 101;
