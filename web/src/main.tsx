// Entry point: starts the store's polls and draws the interface into #root.
import { render } from 'preact';
import { App } from './components/App';
import { startStore } from './state/store';
import { takeStravaOutcomeFromAddress } from './state/strava';
import './styles/base.css';
import './styles/layout.css';
import './styles/cockpit.css';
import './styles/dialogs.css';
import './styles/map.css';
import './styles/review.css';
import './styles/trends.css';
import './styles/strava.css';

startStore();
takeStravaOutcomeFromAddress();
render(<App />, document.getElementById('root')!);
