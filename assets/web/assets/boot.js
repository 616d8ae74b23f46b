// The first script of the workbench page: it starts opening the session
// with the launch ticket while the page's other scripts are still on their
// way, so that the page's first reads need not wait for it.
import { startTicketRedemption } from './session.js';

startTicketRedemption(globalThis);
