import { render } from 'preact';
import { App } from './components/App.jsx';
import { applyStoredTheme } from './state/theme.js';
import './styles.css';

// The saved theme before the first paint, so a light theme never starts dark; a refused theme is
// reported once the snapshot is applied, which reads it again.
applyStoredTheme().finally(() => render(<App />, document.getElementById('app')));
