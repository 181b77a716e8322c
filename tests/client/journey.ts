// A client's first journey, written against the types openapi-typescript generates from the
// service's own /openapi.json and sent with openapi-fetch: it must type-check as a client
// author would write it (request bodies without the server's fields, optional headers read as
// optional), then run against the real service. Any failed step throws and exits 1.
import createClient from "openapi-fetch";
import type { components, paths } from "./api.js";

type Flight = components["schemas"]["Flight"];
type FlightInput = components["schemas"]["FlightInput"];

// Headers the description marks optional must be optional in the types: an answer without
// them is a value of the answer's header type.
const firstPage: paths["/flights/"]["get"]["responses"][200]["headers"] = { "X-Request-ID": "id" };
const firstRun: paths["/bookings/"]["post"]["responses"][200]["headers"] = { "X-Request-ID": "id" };
void firstPage;
void firstRun;

function check(condition: unknown, what: string): asserts condition {
  if (!condition) throw new Error(`failed: ${what}`);
}

const baseUrl = process.argv[2];
check(baseUrl, "usage: journey.js BASE_URL");
const open = createClient<paths>({ baseUrl });

async function signUpAndLogIn(email: string): Promise<string> {
  const password = "pw-journey-1";
  const signup = await open.POST("/auth/signup", { body: { name: "Ann", email, password } });
  check(signup.response.status === 200, `sign-up answered ${signup.response.status}`);
  check(signup.response.headers.get("X-Request-ID"), "an answer without X-Request-ID");
  const login = await open.POST("/auth/login", { body: { email, password } });
  check(login.data?.token, `login answered ${login.response.status}`);
  return login.data.token;
}

async function createFlight(input: FlightInput): Promise<Flight> {
  const created = await open.POST("/flights/", { body: input });
  check(created.data, `creating a flight answered ${created.response.status}`);
  return created.data;
}

type FlightQuery = paths["/flights/"]["get"]["parameters"]["query"];

// The query of the page a Link header names, or undefined when there is none (the last page).
function nextPage(link: string | null): FlightQuery | undefined {
  if (link === null) return undefined;
  const next = /^<([^>]*)>; rel="next"$/.exec(link)?.[1];
  check(next, `a Link header of another form: ${link}`);
  const target = new URL(next, baseUrl);
  check(target.pathname === "/flights/", `a Link to another path: ${link}`);
  return {
    from: target.searchParams.get("from") ?? undefined,
    limit: Number(target.searchParams.get("limit")),
    after: Number(target.searchParams.get("after")),
  };
}

// Walks every page of a search by its Link headers; gives the IDs in the order listed.
async function walkPages(from: string, limit: number): Promise<number[]> {
  const ids: number[] = [];
  let query: FlightQuery | undefined = { from, limit };
  for (let pages = 0; query !== undefined; ++pages) {
    check(pages < 100, "more than 100 pages");
    const page = await open.GET("/flights/", { params: { query } });
    check(page.data, `a page answered ${page.response.status}`);
    ids.push(...page.data.map((flight) => flight.ID));
    query = nextPage(page.response.headers.get("Link"));
  }
  return ids;
}

const token = await signUpAndLogIn("journey@example.com");
const booker = createClient<paths>({ baseUrl, headers: { Authorization: `Bearer ${token}` } });

const departure = "2027-01-05T09:00:00Z";
const flight = await createFlight({
  airline: "KL", from: "AMS", to: "JFK", departure, arrival: "2027-01-05T17:00:00Z",
  price: 420, seats_available: 120,
});
for (const hour of ["10", "11", "12", "13"]) {
  await createFlight({ airline: "KL", from: "AMS", to: "JFK", departure: `2027-01-05T${hour}:00:00Z` });
}

const search = await open.GET("/flights/", {
  params: {
    query: { from: "AMS", to: "JFK", departure_from: "2027-01-05T09:00:00Z", departure_to: "2027-01-05T10:00:00Z" },
  },
});
check(search.data?.length === 1 && search.data[0]?.ID === flight.ID, "the search did not find the flight alone");

const key = `journey-${flight.ID}`;
const booking = await booker.POST("/bookings/", {
  params: { header: { "Idempotency-Key": key } },
  body: { flight_id: flight.ID },
});
check(booking.data?.status === "confirmed", `booking answered ${booking.response.status}`);
check(booking.response.headers.get("Idempotent-Replayed") === null, "a first run marked replayed");
const retried = await booker.POST("/bookings/", {
  params: { header: { "Idempotency-Key": key } },
  body: { flight_id: flight.ID },
});
check(retried.data?.ID === booking.data.ID, "the retry booked again");
check(retried.response.headers.get("Idempotent-Replayed") === "true", "the retry not marked replayed");
const bookingId = booking.data.ID;

const passenger = await open.POST("/passengers/", {
  body: { booking_id: bookingId, name: "Ann", age: 34, gender: "F" },
});
check(passenger.data?.booking_id === bookingId, `adding a passenger answered ${passenger.response.status}`);
const payment = await open.POST("/transactions/", {
  body: { booking_id: bookingId, amount: 420, payment_mode: "card" },
});
check(payment.data?.status === "paid", `paying answered ${payment.response.status}`);

const all = await open.GET("/flights/", { params: { query: { from: "AMS" } } });
check(all.data, "the whole list failed");
const paged = await walkPages("AMS", 2);
check(JSON.stringify(paged) === JSON.stringify(all.data.map((f) => f.ID)), `pages ${paged} differ from the list`);

const cancelled = await booker.DELETE("/bookings/{id}", { params: { path: { id: bookingId } } });
check(cancelled.data?.status === "cancelled", `cancelling answered ${cancelled.response.status}`);
const again = await booker.DELETE("/bookings/{id}", { params: { path: { id: bookingId } } });
const refusal = typeof again.error === "object" ? again.error.error : again.error;
check(again.response.status === 409 && refusal === "Booking already cancelled", "a second cancel");

const records = await open.GET("/transactions/", { params: { query: { booking_id: bookingId } } });
const refund = records.data?.find((record) => record.status === "refunded");
check(refund?.amount === 420 && refund.payment_mode === "card", "no refund of the payment");
const read = await booker.GET("/bookings/{id}", { params: { path: { id: bookingId } } });
check(read.data?.status === "cancelled", "the booking does not read as cancelled");

console.log(`journey done: flight ${flight.ID}, booking ${bookingId}, ${paged.length} flights over pages of 2`);
