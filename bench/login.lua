-- wrk script: POST /auth/login for the account bench/accounts.sh signs up.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"email":"bench@example.com","password":"bench-password"}'
