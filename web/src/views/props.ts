// What every view is given: the route it was opened with.
import type { FunctionComponent } from 'preact';
import type { Route } from '../router';

export interface ViewProps {
  route: Route;
}
export type View = FunctionComponent<ViewProps>;
