// Entry of the shell page: builds the view and starts the page, with the
// first status when the shell handed it over with the page.

import { takeFirstStatus } from './ipc.js';
import { ShellPage } from './page.js';
import { View } from './view.js';

const site = document.querySelector('meta[name="quillbox-workbench-site"]')?.content ?? '';
const view = new View(document.getElementById('root'), site);
const page = new ShellPage(view);
view.build(page);
page.start(takeFirstStatus());
