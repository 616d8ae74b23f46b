// Entry of the shell page: builds the view and starts the page.

import { ShellPage } from './page.js';
import { View } from './view.js';

const site = document.querySelector('meta[name="quillbox-workbench-site"]')?.content ?? '';
const view = new View(document.getElementById('root'), site);
const page = new ShellPage(view);
view.build(page);
page.start();
