-- Loaded by the wrk scripts beside it: numbers each wrk thread in setup() (its
-- `seed`, from 1) and seeds the thread's random numbers with that number and
-- the time in init(), so that no two threads draw the same sequence. A script
-- that needs setup() or init() of its own calls these from its own.
local threadCount = 0

function setup(thread)
  threadCount = threadCount + 1
  thread:set("seed", threadCount)
end

function init(args)
  math.randomseed(os.time() * 1000 + (seed or 0))
end
