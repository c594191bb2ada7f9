// AWS's own JavaScript clients call the loopback AWS on every route the AWS
// steps use, with the names of the real hosts (resolved to 127.0.0.1), and
// print what they read from its answers as one JSON line.
//   node call_every_route.mjs PORT CA.pem KEY_ID SECRET
import { readFileSync } from 'node:fs';
import https from 'node:https';
import { CloudWatchLogsClient, FilterLogEventsCommand } from '@aws-sdk/client-cloudwatch-logs';
import { CloudWatchClient, DescribeAlarmHistoryCommand, DescribeAlarmsCommand } from '@aws-sdk/client-cloudwatch';
import { EC2Client, DescribeInstancesCommand, DescribeInstanceStatusCommand } from '@aws-sdk/client-ec2';
import { RDSClient, DescribeDBInstancesCommand } from '@aws-sdk/client-rds';
import { LambdaClient, ListFunctionsCommand } from '@aws-sdk/client-lambda';
import {
  ECSClient, ListClustersCommand, ListServicesCommand, ListTasksCommand, DescribeTasksCommand,
  DescribeServicesCommand, DescribeServiceDeploymentsCommand, ListServiceDeploymentsCommand,
  DescribeServiceRevisionsCommand,
} from '@aws-sdk/client-ecs';
import { ECRClient, DescribeImagesCommand } from '@aws-sdk/client-ecr';
import { NodeHttpHandler } from '@smithy/node-http-handler';

const [port, caFile, accessKeyId, secretAccessKey] = process.argv.slice(2);
const lookup = (hostname, options, callback) => {
  if (options && options.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
};
const agent = new https.Agent({ ca: readFileSync(caFile), lookup });
const region = 'eu-west-1';
const client = (Client, prefix) => new Client({
  region,
  endpoint: `https://${prefix}.${region}.amazonaws.com:${port}`,
  credentials: { accessKeyId, secretAccessKey },
  requestHandler: new NodeHttpHandler({ httpsAgent: agent }),
  maxAttempts: 1,
});

const logs = client(CloudWatchLogsClient, 'logs');
const cloudwatch = client(CloudWatchClient, 'monitoring');
const ec2 = client(EC2Client, 'ec2');
const rds = client(RDSClient, 'rds');
const lambda = client(LambdaClient, 'lambda');
const ecs = client(ECSClient, 'ecs');
const ecr = client(ECRClient, 'api.ecr');
const since = new Date(Date.now() - 3600_000);
const cluster = 'arn:aws:ecs:eu-west-1:111122223333:cluster/prod';

const events = await logs.send(new FilterLogEventsCommand({
  logGroupName: '/app/web', startTime: since.getTime(), filterPattern: '?ERROR ?Error', limit: 100,
}));
const history = await cloudwatch.send(new DescribeAlarmHistoryCommand({
  HistoryItemType: 'StateUpdate', StartDate: since, MaxRecords: 100,
}));
const alarms = await cloudwatch.send(new DescribeAlarmsCommand({ StateValue: 'ALARM', MaxRecords: 100 }));
const instances = await ec2.send(new DescribeInstancesCommand({ MaxResults: 1000 }));
const statuses = await ec2.send(new DescribeInstanceStatusCommand({ IncludeAllInstances: true, MaxResults: 1000 }));
const databases = await rds.send(new DescribeDBInstancesCommand({ MaxRecords: 100 }));
const functions = await lambda.send(new ListFunctionsCommand({ MaxItems: 50 }));
const clusters = await ecs.send(new ListClustersCommand({ maxResults: 100 }));
const services = await ecs.send(new ListServicesCommand({ cluster, maxResults: 100 }));
const tasks = await ecs.send(new ListTasksCommand({ cluster, desiredStatus: 'STOPPED', maxResults: 100 }));
const described = await ecs.send(new DescribeTasksCommand({ cluster, tasks: tasks.taskArns }));
const tagged = await ecr.send(new DescribeImagesCommand({
  repositoryName: 'api', filter: { tagStatus: 'TAGGED' }, maxResults: 1000,
}));
const prod = await ecr.send(new DescribeImagesCommand({ repositoryName: 'api', imageIds: [{ imageTag: 'prod' }] }));
const deployService = await ecs.send(new DescribeServicesCommand({ cluster: 'prod', services: ['web'] }));
const deployment = await ecs.send(new DescribeServiceDeploymentsCommand({
  serviceDeploymentArns: [deployService.services[0].currentServiceDeployment],
}));
const deployments = await ecs.send(new ListServiceDeploymentsCommand({
  cluster: 'prod', service: 'web', createdAt: { after: since }, maxResults: 100,
}));
const revisions = await ecs.send(new DescribeServiceRevisionsCommand({
  serviceRevisionArns: [deployment.serviceDeployments[0].targetServiceRevision.arn],
}));

const instance = instances.Reservations[0].Instances[0];
process.stdout.write(JSON.stringify({
  events: events.events.map((e) => e.message),
  history: history.AlarmHistoryItems.map((h) => [h.AlarmName, h.Timestamp instanceof Date]),
  alarms: alarms.MetricAlarms.map((a) => [a.AlarmName, a.StateValue]),
  instance: [instance.InstanceId, instance.State.Name, instance.StateReason.Code, instance.Tags[0].Value],
  statuses: statuses.InstanceStatuses.length,
  databases: databases.DBInstances.map((d) => d.DBInstanceIdentifier),
  functions: functions.Functions.map((f) => f.FunctionName),
  clusters: clusters.clusterArns,
  services: services.serviceArns,
  tasks: described.tasks.map((t) => [t.stopCode, t.stoppedAt instanceof Date]),
  images: [...tagged.imageDetails, ...prod.imageDetails].map((d) => [
    d.imageDigest, d.imageTags, d.imageSizeInBytes, d.imagePushedAt instanceof Date]),
  deployments: deployments.serviceDeployments.map((d) => [d.status, d.finishedAt instanceof Date]),
  revisions: revisions.serviceRevisions.map((r) => [r.taskDefinition, r.containerImages[0].imageDigest.length]),
}) + '\n');
