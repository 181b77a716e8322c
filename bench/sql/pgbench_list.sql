SELECT * FROM "flights" WHERE "flights"."deleted_at" IS NULL ORDER BY "flights"."id";
