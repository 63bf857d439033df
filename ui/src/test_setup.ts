// The page tests wait on conditions (waitFor, findBy…); on a busy machine a
// condition can take seconds to come, so the wait gives it a generous limit.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 30_000 });
