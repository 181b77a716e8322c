\set id random(1, 1000)
SELECT * FROM "flights" WHERE "flights"."id" = :id AND "flights"."deleted_at" IS NULL ORDER BY "flights"."id" LIMIT 1;
